// Names on the messaging network and in the conversation archive.
#pragma once

#include <string>
#include <string_view>

namespace truvel::daemonclient {

// "seats.<env>.<seat>.<kind>".
std::string Subject(std::string_view env, std::string_view seat,
                    std::string_view kind);

// The archive session of one thread: "th_" and the first 20 bytes, in
// lower-case hex, of SHA-256("truvel-sessions/thread/v1" 0 env 0 thread).
// The same env and thread always give the same id.
std::string ThreadSessionID(std::string_view env_id,
                            std::string_view thread_id);

// An archive session id: 8 to 128 of A-Z a-z 0-9 _ -.
bool ValidArchiveID(std::string_view s);
// An env id or thread id that may name an archive session: 1 to 128 of
// A-Z a-z 0-9 . _ -.
bool ValidArchiveThread(std::string_view s);

}  // namespace truvel::daemonclient
