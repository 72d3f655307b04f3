/*
 * Checks which texts count as a loopback address and how read turns the two environment variables
 * into overrides. The second test changes the variables step by step, so its order matters: each
 * expected error depends on what is set at that point. Nothing connects to a server.
 */
#include "vellox-razod-agent/src/resources/development_reach/development_reach.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <stdexcept>
#include <string>

#include "base/testing/temp_dir.hpp"

namespace vellox_razod_agent::development_reach {
namespace {

// Sets the two variables for one test and clears them after it.
class DevelopmentReachTest : public ::testing::Test {
 protected:
  // Runs even when an ASSERT leaves the test early, so no value leaks into the next test of the
  // same process.
  ~DevelopmentReachTest() override {
    ::unsetenv(std::string(ADDRESS_VARIABLE).c_str());
    ::unsetenv(std::string(CA_FILE_VARIABLE).c_str());
  }
  static void set(std::string_view name, const std::string& value) {
    ::setenv(std::string(name).c_str(), value.c_str(), 1);
  }
  base::testing::TempDir dir_;
};

TEST_F(DevelopmentReachTest, OnlyALoopbackAddressWithAPortIsAnAddress) {
  // The port cases fail at different checks: 65536 has five digits but is out of range, 123456 is
  // too long, and "+80" holds a character that is not a digit.
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {{"127.0.0.1:8443", true},   {"127.1.2.3:1", true},     {"127.0.0.1:65535", true},
               {"10.0.0.1:8443", false},   {"0.0.0.0:8443", false},   {"127.0.0.1", false},
               {"127.0.0.1:", false},      {"127.0.0.1:0", false},    {"127.0.0.1:65536", false},
               {"127.0.0.1:+80", false},   {"localhost:8443", false}, {"[::1]:8443", false},
               {"127.0.0.1:123456", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_address(c.text).has_value(), c.valid);
  }
  // Acceptance alone would not show that the digits were read correctly.
  EXPECT_EQ(parse_address("127.0.0.1:8443")->port, 8443);
}

TEST_F(DevelopmentReachTest, ADevelopmentBuildReachesEveryHostAtTheAddressWithTheAuthority) {
  const std::string ca = (dir_.path() / "ca.pem").string();
  // Any certificate will do as an anchor; a garbage file will not.
  std::ofstream(ca) << "not a certificate\n";
  set(ADDRESS_VARIABLE, "127.0.0.1:8443");
  EXPECT_TRUE(read(false, {"a.example"}).connect_to.empty());
  EXPECT_FALSE(read(false, {"a.example"}).overridden());
  // Clears the authority variable first, so a value inherited from the surrounding environment
  // cannot be loaded and tls stays null.
  const Reach reach = [&] {
    ::unsetenv(std::string(CA_FILE_VARIABLE).c_str());
    return read(true, {"a.example", "b.example"});
  }();
  ASSERT_EQ(reach.connect_to.size(), 2u);
  // The second entry shows that each host gets its own override, in the order given.
  EXPECT_EQ(reach.connect_to[1].host, "b.example");
  EXPECT_EQ(reach.connect_to[1].port, 443);
  EXPECT_EQ(reach.connect_to[1].to_host, "127.0.0.1");
  EXPECT_EQ(reach.connect_to[1].to_port, 8443);
  EXPECT_EQ(reach.tls, nullptr);
  set(CA_FILE_VARIABLE, ca);
  try {
    // The address is still valid here, so the error can come only from the authority file.
    read(true, {"a.example"});
    ADD_FAILURE() << "an unusable authority was taken";
  } catch (const std::invalid_argument& error) {
    EXPECT_EQ(std::string(error.what()), "network certificate authority is unusable: " + ca);
  }
  // A product build never reads either variable, whatever they hold.
  EXPECT_FALSE(read(false, {"a.example"}).overridden());
  set(ADDRESS_VARIABLE, "192.168.1.2:8443");
  EXPECT_FALSE(read(false, {"a.example"}).overridden());
  ::unsetenv(std::string(CA_FILE_VARIABLE).c_str());
  // The authority variable had to be cleared first: read loads the authority before the address,
  // and the bad file would have thrown its own message instead.
  try {
    read(true, {"a.example"});
    ADD_FAILURE() << "another machine was taken";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "network address is invalid: 192.168.1.2:8443");
  }
}

}  // namespace
}  // namespace vellox_razod_agent::development_reach
