/*
 * Loads small configuration documents through LoadConfig and checks the optional admin section:
 * absent is allowed, the address falls back to loopback, and a bad port, an unknown key or a wrong
 * type refuses the whole document.
 */
#include <gtest/gtest.h>

#include "config/loader.h"

namespace quivra::config {
namespace {

TEST(AdminConfig, Section) {
  struct Case {
    const char* name;
    std::string doc;
    // Matched as a substring, so the unknown key and wrong type rows pin only the key's name, not
    // the wording around it.
    std::string error;  // empty: loads
    std::string addr;
    // In a row that loads, 0 means the section must be absent. It cannot clash with a real
    // setting, because the loader refuses port 0.
    uint64_t port;
  } cases[] = {
      {"absent", R"({"addr":"127.0.0.1","port":8080})", "", "", 0},
      {"address defaults to loopback", R"({"addr":"0.0.0.0","port":8080,"admin":{"port":9091}})", "", "127.0.0.1", 9091},
      {"address given", R"({"addr":"127.0.0.1","port":8080,"admin":{"addr":"::1","port":9091}})", "", "::1", 9091},
      {"same port as MCP", R"({"addr":"127.0.0.1","port":8080,"admin":{"port":8080}})",
       "admin.port must differ from the MCP port 8080", "", 0},
      {"no port", R"({"addr":"127.0.0.1","port":8080,"admin":{}})", "admin.port must be between 1 and 65535, not 0", "", 0},
      {"port too large", R"({"addr":"127.0.0.1","port":8080,"admin":{"port":70000}})",
       "admin.port must be between 1 and 65535, not 70000", "", 0},
      {"unknown key", R"({"addr":"127.0.0.1","port":8080,"admin":{"port":9091,"auth":true}})", "auth", "", 0},
      {"wrong type", R"({"addr":"127.0.0.1","port":8080,"admin":{"port":"9091"}})", "port", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conf = LoadConfig(c.doc);
    if (!c.error.empty()) {
      ASSERT_FALSE(conf.ok());
      EXPECT_NE(conf.error().message().find(c.error), std::string::npos) << conf.error().message();
      // A failed load has no configuration to inspect.
      continue;
    }
    ASSERT_TRUE(conf.ok()) << conf.error().message();
    if (c.port == 0) {
      EXPECT_FALSE(conf->Admin);
      continue;
    }
    ASSERT_TRUE(conf->Admin);
    EXPECT_EQ(conf->Admin->Addr, c.addr);
    EXPECT_EQ(conf->Admin->Port, c.port);
  }
}

}  // namespace
}  // namespace quivra::config
