/*
 * Checks the configuration loader through real files: each case writes its input to a fresh
 * directory, loads it, and looks at either the resulting profiles or the exact error text. Good
 * input covers comments, trimming, defaults and long lines; bad input covers syntax, missing or
 * doubled settings, and token files that can't be used. The messages are compared whole, so a
 * change of wording or of line counting in the loader shows up here.
 */
#include "server/configuration.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace hollowmere {
namespace {

// A scratch directory with the files a case writes, removed afterwards.
class ConfigurationTest : public ::testing::Test {
 protected:
  // mkdtemp writes the unique name over the XXXXXX in place, so the pattern has to be a writable
  // array and is copied to dir_ only afterwards.
  void SetUp() override {
    char pattern[] = "/tmp/hollowmere-config-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  // Binary mode keeps "\r\n" exactly as given. The temporary stream closes at the end of its
  // statement, so the contents are in the file before the path is returned.
  std::string Write(const std::string& name, const std::string& contents) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << contents;
    return path;
  }

  // Uses the same file name on each call, so a second Load in one case replaces the first text.
  // The credentials path is passed whether or not the case created that directory.
  std::shared_ptr<const Configuration> Load(const std::string& text, std::string* error) {
    return Configuration::Load(Write("hollowmere_fastagi.conf", text), dir_ + "/credentials",
                               error);
  }

  std::string dir_;
};

TEST_F(ConfigurationTest, ReadsProfilesWithTokensFromFilesAndCredentials) {
  // The spaces in front and the CRLF behind must both be gone from the token expected below.
  Write("crm.token", "  s3cret-token\r\n");
  mkdir((dir_ + "/credentials").c_str(), 0700);
  Write("credentials/token", "cred-token\n");
  std::string error;
  // The remark after the first url must be cut off along with the space before it, while the slash
  // in [sales/eu] stays part of the name.
  auto configuration = Load("; the profiles\n"
                            "[crm]\n"
                            "url = https://crm.example.com/base ; where the API is\n"
                            "token-file = " + dir_ + "/crm.token\n"
                            "channel = pjsip\n"
                            "branch = main\n"
                            "\n"
                            "# another\n"
                            "[sales/eu]\n"
                            "url = http://192.0.2.7:8080\n"
                            "token-credential = token\n"
                            "answer = when-kept\n",
                            &error);
  ASSERT_NE(configuration, nullptr) << error;
  EXPECT_EQ(configuration->size(), 2u);
  EXPECT_EQ(configuration->Names(), "crm, sales/eu");
  const Profile* crm = configuration->Find("crm");
  ASSERT_NE(crm, nullptr);
  EXPECT_EQ(crm->url, "https://crm.example.com/base");
  EXPECT_EQ(crm->token, "s3cret-token");
  EXPECT_EQ(crm->channel, "pjsip");
  EXPECT_EQ(crm->branch, "main");
  // [crm] sets no answer, so this checks the default.
  EXPECT_EQ(crm->answer, Answer::kWhenDelivered);
  const Profile* sales = configuration->Find("sales/eu");
  ASSERT_NE(sales, nullptr);
  EXPECT_EQ(sales->token, "cred-token");
  EXPECT_EQ(sales->channel, "");
  EXPECT_EQ(sales->answer, Answer::kWhenKept);
  EXPECT_EQ(configuration->NeedsOutbox(),
            dir_ + "/hollowmere_fastagi.conf: profile [sales/eu] answers when-kept, which needs "
                   "an outbox (--outbox DIR)");
  // The lookup is exact: [crm] exists, but its name in capitals finds nothing.
  EXPECT_EQ(configuration->Find("CRM"), nullptr);
  EXPECT_EQ(configuration->Find(""), nullptr);
}

TEST_F(ConfigurationTest, AFileWithoutProfilesIsValid) {
  std::string error;
  auto configuration = Load("; nothing yet\n", &error);
  ASSERT_NE(configuration, nullptr) << error;
  EXPECT_EQ(configuration->size(), 0u);
  EXPECT_EQ(configuration->NeedsOutbox(), "");
}

TEST_F(ConfigurationTest, LongLinesAreReadWholeOrRefused) {
  Write("t", "token\n");
  // The url is 24 + 15000 = 15024 bytes, so its line stays under 16 KiB (16384). Written twice in
  // a row below, it makes a line of over 30000 bytes, which must be refused rather than cut.
  std::string url = "https://crm.example.com/" + std::string(15000, 'p');
  std::string error;
  auto configuration = Load("[crm]\nurl = " + url + "\ntoken-file = " + dir_ + "/t\n", &error);
  ASSERT_NE(configuration, nullptr) << error;
  EXPECT_EQ(configuration->Find("crm")->url, url);
  EXPECT_EQ(Load("[crm]\nurl = " + url + url + "\ntoken-file = " + dir_ + "/t\n", &error), nullptr);
  EXPECT_EQ(error, dir_ + "/hollowmere_fastagi.conf:2: the line is longer than 16 KiB");
}

TEST_F(ConfigurationTest, ErrorsNameTheFileTheLineAndTheProblem) {
  Write("t", "token\n");
  Write("empty", " \n");
  Write("two-lines", "abc\ndef\n");
  // Exactly one line long; a second line here would shift the numbers expected of the cases that
  // put more text after it.
  const std::string token = "token-file = " + dir_ + "/t\n";
  struct Case {
    std::string text;
    std::string error;  // after "PATH:"
  } cases[] = {
      {"url = http://x\n", "1: setting \"url\" outside any [profile]"},
      {"[crm]\nurl = http://x\n" + token + "oops\n", "4: not a [profile], a setting = value, or a comment"},
      {"[crm\n", "1: not a [profile], a setting = value, or a comment"},
      {"[]\n", "1: [] names no profile"},
      {"[crm]\nurl = http://x\n" + token + "colour = red\n",
       "4: unknown setting \"colour\" (known: url, token-file, token-credential, channel, branch, "
       "answer)"},
      {"[crm]\nurl = http://x\n" + token + "answer = at-once\n",
       "4: answer is when-kept or when-delivered, not \"at-once\""},
      {"[crm]\nurl = http://x\nurl = http://y\n", "3: url again; it was set at line 2"},
      {"[crm]\nurl = http://x\n" + token + "[crm]\n", "4: profile [crm] again; it was opened at line 1"},
      {"[crm]\n" + token, "1: the profile has no url"},
      {"[crm]\nurl = ftp://x\n" + token, "2: url: unsupported protocol scheme \"ftp\""},
      {"[crm]\nurl = http://x\n", "1: give the token as token-file or token-credential (one of them)"},
      {"[crm]\nurl = http://x\n" + token + "token-credential = t\n",
       "1: give the token as token-file or token-credential (one of them)"},
      {"[crm]\nurl = http://x\ntoken-file = " + dir_ + "/none\n",
       "3: the token file " + dir_ + "/none: No such file or directory"},
      {"[crm]\nurl = http://x\ntoken-file = " + dir_ + "/empty\n",
       "3: the token file " + dir_ + "/empty is empty"},
      {"[crm]\nurl = http://x\ntoken-file = " + dir_ + "/two-lines\n",
       "3: the token in " + dir_ + "/two-lines holds a line break or another control character"},
      {"[crm]\nurl = http://x\ntoken-credential = ../t\n",
       "1: token-credential \"../t\" is not a credential's name"},
      {"[" + std::string(60, 'n') + "]\nurl = http://x\n", "1: profile names are at most 49 bytes long"},
  };
  for (const Case& c : cases) {
    // Fresh for each case, so that a message left by the one before can't pass for this one's.
    std::string error;
    EXPECT_EQ(Load(c.text, &error), nullptr) << c.text;
    EXPECT_EQ(error, dir_ + "/hollowmere_fastagi.conf:" + c.error) << c.text;
  }
}

// A token with a line break is refused, and the message may name the file but must quote neither
// of its lines, since errors end up in logs.
TEST_F(ConfigurationTest, NoTokenTextInAnyError) {
  Write("bad", "do-not-show-me\nsecond-line-too\n");
  std::string error;
  EXPECT_EQ(Load("[crm]\nurl = http://x\ntoken-file = " + dir_ + "/bad\n", &error), nullptr);
  EXPECT_EQ(error.find("do-not-show-me"), std::string::npos) << error;
  EXPECT_EQ(error.find("second-line"), std::string::npos) << error;
}

// Calls Configuration::Load directly, because the fixture's helper passes a credentials path of
// its own.
TEST_F(ConfigurationTest, CredentialsNeedTheirDirectory) {
  std::string error;
  auto configuration = Configuration::Load(
      Write("c.conf", "[crm]\nurl = http://x\ntoken-credential = token\n"), "", &error);
  EXPECT_EQ(configuration, nullptr);
  EXPECT_EQ(error, dir_ + "/c.conf:1: token-credential needs $CREDENTIALS_DIRECTORY, which "
                          "systemd sets for a unit with LoadCredential=");
}

// No line number is expected here, as no line was read.
TEST_F(ConfigurationTest, AMissingFileSaysSo) {
  std::string error;
  EXPECT_EQ(Configuration::Load(dir_ + "/nowhere.conf", "", &error), nullptr);
  EXPECT_EQ(error, dir_ + "/nowhere.conf: No such file or directory");
}

TEST_F(ConfigurationTest, OnlyRegularFilesAreReadSinceAFifoWouldWaitForAWriter) {
  mkfifo((dir_ + "/fifo").c_str(), 0600);
  mkdir((dir_ + "/dir").c_str(), 0700);
  Write("token", "t\n");
  // A symbolic link to a regular file must still be accepted, which the last load of this case
  // checks.
  symlink((dir_ + "/token").c_str(), (dir_ + "/link").c_str());
  // A fault would otherwise hang here rather than fail.
  alarm(30);
  std::string error;
  for (const char* token : {"fifo", "dir"}) {
    EXPECT_EQ(Load("[crm]\nurl = http://x\ntoken-file = " + dir_ + "/" + token + "\n", &error),
              nullptr);
    EXPECT_EQ(error, dir_ + "/hollowmere_fastagi.conf:3: the token file " + dir_ + "/" + token +
                         ": not a regular file");
  }
  // The same rule holds for the configuration file itself, not just for token files.
  EXPECT_EQ(Configuration::Load(dir_ + "/fifo", "", &error), nullptr);
  EXPECT_EQ(error, dir_ + "/fifo: not a regular file");
  EXPECT_NE(Load("[crm]\nurl = http://x\ntoken-file = " + dir_ + "/link\n", &error), nullptr)
      << error;
  // Cancels the alarm, which would otherwise end the whole test process during a later case.
  alarm(0);
}

}  // namespace
}  // namespace hollowmere
