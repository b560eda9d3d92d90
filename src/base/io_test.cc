/*
 * Runs the reads and writes of io.h over real pipes and Unix socket pairs. The LineReader tests
 * check how input is cut into lines and that a timeout or cancellation in mid-line loses no bytes;
 * the Io tests check which error ends a blocked call, the size limit of ReadAll and the errno kept
 * in system errors. Closing the writing end is what gives the reader its end of input, so the
 * order of writes, resets and joins matters in these tests.
 */
#include "base/io.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/unix_socket.h"

namespace truvel {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// An upper bound for waits that should end almost at once, wide enough for a slow machine.
constexpr Duration kPatience = seconds(30);

PipeFds pipeOrDie() {
  auto p = MakePipe(O_NONBLOCK);
  if (!p) ADD_FAILURE() << p.error().message();
  return std::move(*p);
}

TEST(LineReader, Lines) {
  struct Case {
    std::string name;
    std::string input;
    size_t max_line;
    size_t read_size;
    std::vector<std::string> lines;
    Error end;  // what follows the lines
  };
  // In "reads split lines", three-byte reads bring "abc", then "\nde": the first line is complete
  // and "de" stays buffered, then "fg\n" completes "defg". In "zero limit" the two empty lines
  // fit, and "x" is one byte too long.
  const Case cases[] = {
      {"lines", "a\nbc\n\nd\n", 10, 4096, {"a", "bc", "", "d"}, ErrEOF},
      {"empty input", "", 10, 4096, {}, ErrEOF},
      {"final line without newline", "a\nbc", 10, 4096, {"a", "bc"}, ErrEOF},
      {"carriage return kept", "a\r\n", 10, 4096, {"a\r"}, ErrEOF},
      {"exactly the limit", "abcde\nxy\n", 5, 4096, {"abcde", "xy"}, ErrEOF},
      {"exactly the limit at the end", "abcde", 5, 4096, {"abcde"}, ErrEOF},
      {"one past the limit",
       "ab\nabcdef\nxy\n",
       5,
       4096,
       {"ab"},
       ErrLineTooLong},
      {"one past the limit at the end", "abcdef", 5, 4096, {}, ErrLineTooLong},
      {"one byte reads", "ab\ncd\ne", 5, 1, {"ab", "cd", "e"}, ErrEOF},
      {"reads split lines",
       "abc\ndefg\nhi",
       4,
       3,
       {"abc", "defg", "hi"},
       ErrEOF},
      {"split read past the limit",
       "abcd\nabcde",
       4,
       3,
       {"abcd"},
       ErrLineTooLong},
      {"zero limit", "\n\nx\n", 0, 2, {"", ""}, ErrLineTooLong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PipeFds p = pipeOrDie();
    // The whole input is written before anything reads it, so each case must fit in the pipe's
    // buffer.
    ASSERT_FALSE(WriteAll({}, p.write.get(), c.input));
    // Without this the reader would wait for more input instead of seeing the end.
    p.write.reset();
    LineReader r(p.read.get(), c.max_line, c.read_size);
    for (const std::string& want : c.lines) {
      auto got = r.ReadLine({});
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, want);
    }
    auto end = r.ReadLine({});
    ASSERT_FALSE(end.has_value()) << "extra line " << *end;
    EXPECT_TRUE(end.error().SameAs(c.end)) << end.error().message();
    // The end stays.
    auto again = r.ReadLine({});
    ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(again.error().SameAs(c.end));
  }
}

TEST(LineReader, TimeoutKeepsThePartialLine) {
  PipeFds p = pipeOrDie();
  LineReader r(p.read.get(), 100);
  ASSERT_FALSE(WriteAll({}, p.write.get(), "par"));
  // Takes "par" into the buffer, then waits for a newline until the deadline passes.
  auto got = r.ReadLine({}, SteadyClock::now() + milliseconds(10));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().SameAs(ErrTimeout));
  ASSERT_FALSE(WriteAll({}, p.write.get(), "tial\n"));
  // The same reader must be used again, since "par" has left the pipe and exists only in its
  // buffer.
  got = r.ReadLine({});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "partial");
}

// A blocked ReadLine ends when another thread cancels, and what it had
// read of the line is kept for the next call.
TEST(LineReader, CancelKeepsThePartialLine) {
  auto pair = UnixSocketPair();
  ASSERT_TRUE(pair.has_value()) << pair.error().message();
  auto& [ours, theirs] = *pair;
  LineReader r(ours.get(), 100);
  ASSERT_FALSE(WriteAll({}, theirs.get(), "half a "));
  auto [ctx, cancel] = WithCancel({});
  auto reading =
      std::async(std::launch::async, [&, c = ctx] { return r.ReadLine(c); });
  // The cancel may land before ReadLine starts or while it waits. Either way the result is
  // ErrCanceled: "half a " is then still in the socket or already in the reader's buffer, and the
  // next call finds it.
  std::thread([c = cancel] { c(); }).join();
  ASSERT_EQ(reading.wait_for(kPatience), std::future_status::ready);
  auto got = reading.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().SameAs(ErrCanceled)) << got.error().message();
  ASSERT_FALSE(WriteAll({}, theirs.get(), "line\n"));
  got = r.ReadLine({});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, "half a line");
}

// Lines written in odd pieces by one thread, read by another under
// contexts that keep expiring mid-line: every line arrives once, whole and
// in order, however the expiries fall.
TEST(LineReader, ExpiriesLoseNothing) {
  auto pair = UnixSocketPair();
  ASSERT_TRUE(pair.has_value()) << pair.error().message();
  auto& [ours, theirs] = *pair;
  constexpr int kLines = 2000;
  std::thread writer([fd = theirs.get()] {
    std::string all;
    for (int i = 0; i < kLines; i++) all += "line-" + std::to_string(i) + "\n";
    // Piece sizes run 1, 2, ... 17 and start again at 1, so the cuts fall at shifting places
    // within the lines.
    for (size_t at = 0, n = 1; at < all.size(); at += n, n = n % 17 + 1) {
      if (WriteAll({}, fd, std::string_view(all).substr(at, n))) return;
    }
  });
  // From "line-10\n" on, a line is longer than the seven-byte read, so it takes several reads and
  // an expiry can fall between them.
  LineReader r(ours.get(), 64, 7);
  // Each expiry doubles the next wait, so that a slow machine still makes
  // progress; a line read starts again from the shortest.
  int next = 0, in_a_row = 0;
  while (next < kLines) {
    // The wait starts at 5 microseconds and is capped at 5 << 22, about 21 seconds, which still
    // fits an int.
    auto wait = std::chrono::microseconds(5 << std::min(in_a_row, 22));
    auto [ctx, cancel] = WithTimeout({}, wait);
    auto got = r.ReadLine(ctx);
    if (!got) {
      ASSERT_TRUE(got.error().SameAs(ErrDeadlineExceeded))
          << got.error().message();
      in_a_row++;
      continue;
    }
    ASSERT_EQ(*got, "line-" + std::to_string(next));
    next++;
    in_a_row = 0;
  }
  // The writer uses the raw descriptor, so it must be done before theirs is closed.
  writer.join();
  theirs.reset();
  auto end = r.ReadLine({});
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(end.error().SameAs(ErrEOF)) << end.error().message();
}

// A read blocked on a pipe that nobody writes to returns when another
// thread cancels, with the context's error.
TEST(Io, CancelInterruptsABlockedRead) {
  PipeFds p = pipeOrDie();
  auto [ctx, cancel] = WithCancel({});
  auto reader = std::async(std::launch::async, [&, c = ctx] {
    char buf[16];
    return ReadSome(c, p.read.get(), buf);
  });
  // The cancel carries a cause, yet the read must still report plain ErrCanceled.
  std::thread([c = cancel] { c(Error::New("shutdown")); }).join();
  ASSERT_EQ(reader.wait_for(kPatience), std::future_status::ready);
  auto got = reader.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().SameAs(ErrCanceled)) << got.error().message();
}

TEST(Io, DeadlinesAndContextDeadlinesDiffer) {
  PipeFds p = pipeOrDie();
  char buf[16];
  struct Case {
    std::string name;
    Context ctx;
    Deadline deadline;
    Error want;
  };
  // Both ten-millisecond limits start running while the table is built, so they may have passed
  // before their case runs; the expected error is the same.
  auto [expiring, cancel] = WithTimeout({}, milliseconds(10));
  const Case cases[] = {
      {"deadline", {}, SteadyClock::now() + milliseconds(10), ErrTimeout},
      {"deadline already passed",
       {},
       SteadyClock::now() - seconds(1),
       ErrTimeout},
      {"context deadline", expiring, std::nullopt, ErrDeadlineExceeded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Nobody writes to the pipe and its write end stays open, so neither data nor an end of input
    // can finish the read before the time limit.
    auto got = ReadSome(c.ctx, p.read.get(), buf, c.deadline);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().SameAs(c.want)) << got.error().message();
  }
  EXPECT_EQ(ErrTimeout.message(), "i/o timeout");
}

TEST(Io, ClosedDescriptor) {
  char buf[4];
  auto got = ReadSome({}, -1, buf);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().SameAs(ErrClosed));
  EXPECT_TRUE(WriteAll({}, -1, "x").SameAs(ErrClosed));
}

// A megabyte through a socket pair: partial writes on one side, a bounded
// read to the end on the other.
TEST(Io, WriteAllAndReadAll) {
  auto pair = UnixSocketPair();
  ASSERT_TRUE(pair.has_value());
  auto& [a, b] = *pair;
  std::string data(1 << 20, '\0');
  // The pattern repeats every 251 bytes. No power-of-two chunk is a multiple of that, so a lost or
  // swapped chunk shows up in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7 % 251);
  auto [ctx, cancel] = WithTimeout({}, kPatience);
  std::thread writer([&] {
    EXPECT_FALSE(WriteAll(ctx, a.get(), data));
    // Ends the stream; ReadAll would otherwise wait until the context expires.
    a.reset();
  });
  // The limit equals the size exactly, so ReadAll must ask for one byte more and meet the end of
  // the input there.
  auto got = ReadAll(ctx, b.get(), data.size());
  writer.join();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // A plain comparison keeps a failure from printing two megabytes.
  EXPECT_TRUE(*got == data);
}

TEST(Io, ReadAllLimit) {
  struct Case {
    size_t size, limit;
    bool ok;
  };
  // The last case is larger than one 64 KiB chunk, so the limit is passed on a later read with
  // data already collected.
  const Case cases[] = {
      {0, 0, true}, {10, 10, true}, {11, 10, false}, {100000, 99999, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    auto pair = UnixSocketPair();
    ASSERT_TRUE(pair.has_value());
    auto& [a, b] = *pair;
    std::thread writer([&] {
      (void)WriteAll({}, a.get(), std::string(c.size, 'x'));
      a.reset();
    });
    auto got = ReadAll({}, b.get(), c.limit);
    b.reset();  // unblocks a writer left with unread bytes
    writer.join();
    EXPECT_EQ(got.has_value(), c.ok);
    if (got) {
      EXPECT_EQ(got->size(), c.size);
    } else {
      EXPECT_TRUE(Is(got.error(), ErrTooLarge));
      EXPECT_EQ(got.error().message(),
                "read: larger than " + std::to_string(c.limit) + " bytes");
    }
  }
}

TEST(Io, SystemErrorsKeepTheirErrno) {
  // A peer that closes with unread bytes resets the connection.
  {
    auto pair = UnixSocketPair();
    ASSERT_TRUE(pair.has_value());
    auto& [a, b] = *pair;
    ASSERT_FALSE(WriteAll({}, a.get(), "unread"));
    b.reset();
    char buf[8];
    auto got = ReadSome({}, a.get(), buf);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "read: connection reset by peer");
    EXPECT_EQ(ErrnoOf(got.error()), ECONNRESET);
  }
  // Writing to a closed peer: EPIPE, not SIGPIPE.
  {
    auto pair = UnixSocketPair();
    ASSERT_TRUE(pair.has_value());
    auto& [a, b] = *pair;
    b.reset();
    Error err = WriteAll({}, a.get(), "x");
    EXPECT_EQ(err.message(), "write: broken pipe");
    EXPECT_EQ(ErrnoOf(err), EPIPE);
  }
  // An error that did not come from a system call has no errno, which reads as 0.
  EXPECT_EQ(ErrnoOf(ErrTimeout), 0);
}

TEST(Io, CancelInterruptsABlockedWrite) {
  auto pair = UnixSocketPair();
  ASSERT_TRUE(pair.has_value());
  auto& [a, b] = *pair;
  auto [ctx, cancel] = WithCancel({});
  // Far more than a socket buffer holds, and nobody reads.
  std::string big(16 << 20, 'x');
  auto writer = std::async(std::launch::async,
                           [&, c = ctx] { return WriteAll(c, a.get(), big); });
  cancel();
  ASSERT_EQ(writer.wait_for(kPatience), std::future_status::ready);
  // Part of the data may have gone out before the cancel, so just the error is checked.
  EXPECT_TRUE(writer.get().SameAs(ErrCanceled));
}

}  // namespace
}  // namespace truvel
