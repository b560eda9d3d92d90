// MCP server declarations of acp seats.
#include <string>
#include <vector>

#include "base/format.h"
#include "config/internal.h"
#include "config/manifest.h"
#include "config/testutil.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace truvel::config {
namespace {

// Feeds URLs straight to checkMCPURL, without a manifest around them.
TEST(CheckMCPURL, Table) {
  struct Case {
    std::string url, err;  // err after the quoted url; empty: accepted
  };
  const std::string kPlain = ": plain http on loopback alone; use https";
  std::vector<Case> cases = {
      {"https://docs.example.com/mcp", ""},
      {"HTTPS://docs.example.com", ""},
      {"https://docs.example.com:8443/a?b=c", ""},
      {"http://127.0.0.1:8080/mcp", ""},
      {"http://localhost/mcp", ""},
      {"http://[::1]:9000/sse", ""},
      {"http://10.0.0.5/mcp", kPlain},
      {"http://localhost:0/", kPlain},
      {"http://example.com", kPlain},
      {"https://x/#frag", ": no spaces, control characters or fragment"},
      {"https://x/a b", ": no spaces, control characters or fragment"},
      {"https://x/\tb", ": no spaces, control characters or fragment"},
      {"https://x/\x01", ": not a URL"},
      {"://x", ": not a URL"},
      {"https://[::1/", ": not a URL"},
      {"https://host:port/", ": not a URL"},
      {"https://ho^st/", ": not a URL"},
      {"https://x/%zz", ": not a URL"},
      {"1a:b", ": not a URL"},
      {"ftp://x", ": https, or http on loopback"},
      {"docs.example.com/mcp", ": https, or http on loopback"},
      {"//docs.example.com/mcp", ": https, or http on loopback"},
      {"//host:port/", ": not a URL"},
      {"https:opaque", ": no host"},
      {"https:///path", ": no host"},
      {"https://:443/", ": no host"},
      {"https://user@example.com/",
       ": no credentials in the URL; put them in headers"},
      {"https://u:p@example.com/",
       ": no credentials in the URL; put them in headers"},
      {"http://@localhost/",
       ": no credentials in the URL; put them in headers"},
  };
  for (const auto& c : cases) {
    Error e = checkMCPURL(c.url);
    if (c.err.empty()) {
      EXPECT_FALSE(e) << c.url << ": " << e.message();
    } else {
      // Quote has to give the same form as %q in checkMCPURL, or the rows with an error would
      // fail.
      EXPECT_EQ(e.message(), Quote(c.url) + c.err) << c.url;
    }
  }
}

// Compares the whole list of errors for each case, so the order in which the checks run is part of
// what is tested.
TEST(ValidateMCPServers, Table) {
  testing::Scratch s;
  std::string exe = s.exe();
  // Mode 0777 lets anyone write the file, which checkCommand must refuse for a server's command.
  std::string wide = s.Write("wide", "#!/bin/sh\n", 0777);
  struct Case {
    std::vector<MCPServer> list;
    std::vector<std::string> want;
  };
  // Two valid servers, one of each kind. The stdio one leaves Type empty, which is allowed; the
  // row with an empty Type and a URL shows that a remote server may not do so.
  MCPServer https{.Name = "docs", .Type = "http", .URL = "https://d.test/mcp"};
  MCPServer stdio{.Name = "local", .Command = exe, .Env = {{"TRUVEL_X", "1"}}};
  // Fields that a row does not name stay empty. The rows for "wide" and "r" break several rules at
  // once, to show that checking goes on after the first error. "Bad Name" draws two errors, one
  // for the space in the name and one for the line break in the value, while "X-Ok" beside it
  // draws none. The NUL strings are built with a length of 2, as the literal would otherwise stop
  // before the NUL.
  std::vector<Case> cases = {
      {{https, stdio}, {}},
      {{MCPServer{.Name = "s", .Command = exe, .Type = "stdio"}}, {}},
      {{MCPServer{.Name = "s", .Type = "sse", .URL = "http://127.0.0.1:9/"}},
       {}},
      {{MCPServer{.Name = "docs", .URL = "https://d.test/mcp"}},
       {"driver.mcp_servers[0].type \"\": http or sse, for a server with a "
        "url"}},
      {{https, https}, {"driver.mcp_servers[1].name \"docs\": listed twice"}},
      {{MCPServer{.Name = "-x", .Command = exe},
        MCPServer{.Name = "-x", .Command = exe}},
       {"driver.mcp_servers[0].name \"-x\": letters, digits and . _ -, at "
        "most 64",
        "driver.mcp_servers[1].name \"-x\": letters, digits and . _ -, at "
        "most 64"}},
      {{MCPServer{
           .Name = "b", .Command = exe, .Type = "http", .URL = "https://x"}},
       {"driver.mcp_servers[0]: a command (stdio) or a url (http, sse), not "
        "both"}},
      {{MCPServer{.Name = "n"}},
       {"driver.mcp_servers[0]: a command (stdio) or a url (http, sse)"}},
      {{MCPServer{.Name = "s",
                  .Command = wide,
                  .Args = {std::string("a\0", 2)},
                  .Env = {{"1A", std::string("v\0", 2)}},
                  .Type = "http",
                  .Headers = {{"X", "y"}}}},
       {"driver.mcp_servers[0].type \"http\": a server with a command is "
        "stdio",
        "driver.mcp_servers[0].command: " + wide + ": writable by anyone",
        "driver.mcp_servers[0].headers: for an http or sse server alone",
        "driver.mcp_servers[0].args: a NUL in \"a\\x00\"",
        "driver.mcp_servers[0].env \"1A\": not a variable name",
        "driver.mcp_servers[0].env \"1A\": a NUL in the value"}},
      {{MCPServer{.Name = "r",
                  .Args = {"x"},
                  .Env = {{"A", "b"}},
                  .Type = "sse",
                  .URL = "http://10.0.0.5/",
                  .Headers = {{"Bad Name", "a\r\nb"}, {"X-Ok", "v"}}}},
       {"driver.mcp_servers[0].url: \"http://10.0.0.5/\": plain http on "
        "loopback alone; use https",
        "driver.mcp_servers[0]: args and env are a stdio server's alone",
        "driver.mcp_servers[0].headers \"Bad Name\": not a header name",
        "driver.mcp_servers[0].headers \"Bad Name\": CR, LF or NUL in the "
        "value"}},
      {{MCPServer{.Name = "c", .Command = "rel"}},
       {"driver.mcp_servers[0].command: \"rel\": an absolute path (never "
        "looked up on PATH)"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(validateMCPServers(cases[i].list), cases[i].want) << "case " << i;
  }

  // The names s0 to s16 are distinct and well formed, so that the count of 17 is the single fault.
  // Sharing one command is no error.
  std::vector<MCPServer> seventeen;
  for (int i = 0; i < 17; ++i) {
    seventeen.push_back(MCPServer{.Name = Sprintf("s%d", i), .Command = exe});
  }
  EXPECT_EQ(validateMCPServers(seventeen),
            std::vector<std::string>{"driver.mcp_servers: at most 16"});

  MCPServer big{.Name = "big", .Command = exe};
  MCPServer bigRemote{.Name = "br", .Type = "http", .URL = "https://x.test"};
  // 65 is one above each limit of 64. The keys carry the index because Env and Headers are maps,
  // where a repeated key would not raise the count.
  for (int i = 0; i < 65; ++i) {
    big.Args.push_back("a");
    big.Env[Sprintf("V%d", i)] = "x";
    bigRemote.Headers[Sprintf("H%d", i)] = "x";
  }
  // Two servers in one list also show that each error carries the index of its own server, and
  // that a list which is too long gives one error, not one for each entry.
  EXPECT_EQ(validateMCPServers({big, bigRemote}),
            (std::vector<std::string>{"driver.mcp_servers[0].args: at most 64",
                                      "driver.mcp_servers[0].env: at most 64 "
                                      "variables",
                                      "driver.mcp_servers[1].headers: at most "
                                      "64"}));
}

// The checks run inside validate, after the driver's own, and only for acp.
TEST(ValidateMCPServers, InManifest) {
  // The first text has one fault, in the driver's own permissions, and its server is valid, so
  // exactly one error is expected.
  testing::Scratch s;
  std::string text =
      "version: 1\nseat: a\nscope: team\ndriver:\n  kind: acp\n"
      "  command: " +
      s.exe() +
      "\n  permissions: ask\n  mcp_servers:\n    - name: docs\n"
      "      url: https://d.test\n      type: http\n"
      "      headers:\n        Authorization: Bearer t\n"
      "workspace: " +
      s.workspace() + "\n";
  auto m = Parse(text);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(),
            "driver.permissions \"ask\": one of auto, deny, gate");
  // Changes nothing but the permissions value; the same text must then load, server included.
  text.replace(text.find("ask"), 3, "gate");
  m = Parse(text);
  ASSERT_TRUE(m) << m.error().message();
  // The header value arrives whole, with its inner space. at() throws if the server or the header
  // is missing, which fails the test rather than reading a default.
  EXPECT_EQ(m->Driver.MCPServers.at(0).Headers.at("Authorization"), "Bearer t");
}

}  // namespace
}  // namespace truvel::config
