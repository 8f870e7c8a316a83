// The home directory rule (chooseHome): VIRARAPKCS11DRIVER_HOME first, then
// the built-in default home. The rule takes the default and the environment
// as arguments, so every default is tested in one build.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/pkcs11driverconfig.h"

namespace {

using PKCS11Driver::chooseHome;
using PKCS11Driver::EnvironmentLookup;

#if defined(_WIN32)
const std::string kData = "C:/data";
const std::string kUser = "C:/users/u";
#else
const std::string kData = "/data";
const std::string kUser = "/home/u";
#endif

EnvironmentLookup environmentOf(std::map<std::string, std::string> variables) {
  return [variables](const char* name, QRNString& value) {
    const auto it = variables.find(name);
    if (it == variables.end()) return false;
    value = it->second;
    return true;
  };
}

TEST(DefaultHomeTest, NoDefaultIsTheCurrentDirectory) {
  EXPECT_EQ(chooseHome("", environmentOf({{"HOME", kUser}})).directory, ".");
}

TEST(DefaultHomeTest, TheVariableWinsOverEveryDefault) {
  const auto env = environmentOf(
      {{"VIRARAPKCS11DRIVER_HOME", "/tokens"}, {"HOME", kUser}, {"XDG_DATA_HOME", kData}});
  EXPECT_EQ(chooseHome("", env).directory, "/tokens");
  EXPECT_EQ(chooseHome("xdg", env).directory, "/tokens");
  EXPECT_EQ(chooseHome("/opt/tokens", env).directory, "/tokens");
  EXPECT_EQ(chooseHome("xdg", env).reason, "VIRARAPKCS11DRIVER_HOME is set");
}

// Set but empty was always the current directory (resolved against ""):
// the default does not replace a value the user gave.
TEST(DefaultHomeTest, AnEmptyVariableStillCounts) {
  const auto env = environmentOf({{"VIRARAPKCS11DRIVER_HOME", ""}, {"HOME", kUser}});
  EXPECT_EQ(chooseHome("xdg", env).directory, "");
}

TEST(DefaultHomeTest, XdgUsesXdgDataHome) {
  const auto env = environmentOf({{"HOME", kUser}, {"XDG_DATA_HOME", kData}});
  const auto home = chooseHome("xdg", env);
  EXPECT_EQ(home.directory, kData + "/qrnp11d");
  EXPECT_NE(home.reason.find("from XDG_DATA_HOME"), std::string::npos) << home.reason;
}

TEST(DefaultHomeTest, XdgWithoutXdgDataHomeUsesHome) {
  const auto home = chooseHome("xdg", environmentOf({{"HOME", kUser}}));
  EXPECT_EQ(home.directory, kUser + "/.local/share/qrnp11d");
  EXPECT_NE(home.reason.find("from HOME"), std::string::npos) << home.reason;
}

// XDG's rule: an empty or relative XDG_DATA_HOME is ignored.
TEST(DefaultHomeTest, XdgIgnoresAnEmptyOrRelativeXdgDataHome) {
  EXPECT_EQ(chooseHome("xdg", environmentOf({{"HOME", kUser}, {"XDG_DATA_HOME", ""}})).directory,
            kUser + "/.local/share/qrnp11d");
  EXPECT_EQ(
      chooseHome("xdg", environmentOf({{"HOME", kUser}, {"XDG_DATA_HOME", "rel/data"}})).directory,
      kUser + "/.local/share/qrnp11d");
}

TEST(DefaultHomeTest, XdgWithoutHomeIsTheCurrentDirectory) {
  EXPECT_EQ(chooseHome("xdg", environmentOf({})).directory, ".");
  const auto home = chooseHome("xdg", environmentOf({{"HOME", ""}}));
  EXPECT_EQ(home.directory, ".");
  EXPECT_NE(home.reason.find("neither XDG_DATA_HOME nor HOME"), std::string::npos) << home.reason;
}

TEST(DefaultHomeTest, XdgWithoutHomeStillTakesXdgDataHome) {
  EXPECT_EQ(chooseHome("xdg", environmentOf({{"XDG_DATA_HOME", kData}})).directory,
            kData + "/qrnp11d");
}

TEST(DefaultHomeTest, AnAbsoluteDefaultIsTheDirectoryItself) {
  EXPECT_EQ(chooseHome("/var/lib/tokens", environmentOf({{"HOME", kUser}})).directory,
            "/var/lib/tokens");
}

// The plain build keeps the current directory.
TEST(DefaultHomeTest, ThisBuildsDefaultIsTheConfiguredOne) {
  EXPECT_EQ(PKCS11Driver::builtInDefaultHome(), QRN_TEST_DEFAULT_HOME);
}

}  // namespace
