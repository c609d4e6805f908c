// The token file and the bearer check.
#include "trivexd/http/token.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace trivex::station::http {
namespace {

// Each test works in a fresh temporary folder, which TearDown removes with all it holds. Write
// prepares a token file with an exact mode, and Refusal turns the exception from LoadOrCreateToken
// into text, so that tests can check both what a message says and what it must not reveal.
class TokenFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "trivexd-token-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    static void Write(const std::filesystem::path& file, const std::string& text, mode_t mode) {
        // The unnamed stream is closed at the end of this statement, so the text is on file before
        // the mode changes. chmod then sets the mode exactly, whatever the umask was.
        std::ofstream(file) << text;
        ASSERT_EQ(::chmod(file.c_str(), mode), 0);
    }

    static std::string Refusal(const std::filesystem::path& file) {
        try {
            LoadOrCreateToken(file);
        } catch (const std::runtime_error& error) {
            return error.what();
        }
        // Reached when the file was accepted. The text holds none of the phrases the tests look
        // for, so a wrongly accepted file fails them.
        return "no error";
    }

    std::filesystem::path folder_;
};

TEST_F(TokenFileTest, MissingFileGetsARandomTokenOnlyTheOwnerCanRead) {
    const auto file = folder_ / "token";
    const std::string token = LoadOrCreateToken(file);
    // 64 hex digits of 4 bits each make 256 bits.
    EXPECT_EQ(token.size(), 64U);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The mask drops the file type bits from `st_mode` and leaves the permissions.
    EXPECT_EQ(info.st_mode & 0777U, 0600U);
    // Read again, the same; another file, another token.
    EXPECT_EQ(LoadOrCreateToken(file), token);
    EXPECT_NE(LoadOrCreateToken(folder_ / "other"), token);
}

TEST_F(TokenFileTest, AnExistingTokenIsReadWithoutItsWhiteSpace) {
    const auto file = folder_ / "token";
    Write(file, "  my-own-station-token-42\n\n", 0600);
    EXPECT_EQ(LoadOrCreateToken(file), "my-own-station-token-42");
    // Mode 0400 is accepted as well: the owner needs no write permission for a token that is only
    // read.
    Write(file, "my-own-station-token-42", 0400);
    EXPECT_EQ(LoadOrCreateToken(file), "my-own-station-token-42");
}

TEST_F(TokenFileTest, UnsafeOrUselessFilesAreRefusedWithoutShowingTheToken) {
    const std::string secret = "secret-token-that-must-not-show";
    struct Case {
        std::string Content;
        mode_t Mode;
        std::string Says;
    };
    // The first three have a good token and fail on the mode alone; 0602 shows that a write bit
    // for others is enough. An empty file is refused, not filled with a new token as a missing one
    // would be. The last text has 25 characters, so it passes the minimum of 16 and fails on its
    // inner spaces, which trimming leaves in place.
    const std::vector<Case> cases{
        {secret, 0644, "chmod 600"},       {secret, 0640, "mode 0640"},
        {secret, 0602, "group or others"}, {"", 0600, "16 characters"},
        {"short", 0600, "16 characters"},  {"two words in a token file", 0600, "printable ASCII"},
    };
    for (const auto& c : cases) {
        const auto file = folder_ / "token";
        std::filesystem::remove(file);
        Write(file, c.Content, c.Mode);
        const std::string said = Refusal(file);
        EXPECT_NE(said.find(c.Says), std::string::npos) << said;
        // The message has to name the file, so that the reader knows which one to repair.
        EXPECT_NE(said.find(file.string()), std::string::npos) << said;
        EXPECT_EQ(said.find(secret), std::string::npos) << said;
    }
    EXPECT_NE(Refusal(folder_).find("not a regular file"), std::string::npos);
    // Only the token file is created when missing, not the folder above it.
    EXPECT_NE(Refusal(folder_ / "missing" / "token").find("folder exists"), std::string::npos);
}

TEST_F(TokenFileTest, AFileOfAnotherUserIsRefusedWhateverItsMode) {
    // Only root can count on chown to another user, so other runs skip the test instead of
    // failing.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving a file to another user needs root; run the tests as root";
    }
    const auto file = folder_ / "token";
    // Mode 0600 would pass the permission check, which leaves the owner as the only reason to
    // refuse.
    Write(file, "secret-token-of-someone-else", 0600);
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    const std::string said = Refusal(file);
    EXPECT_NE(said.find("belongs to user 65534"), std::string::npos) << said;
    EXPECT_NE(said.find("chown"), std::string::npos) << said;
    // Looking for just the start of the token also catches a message that shows part of it.
    EXPECT_EQ(said.find("secret-token"), std::string::npos) << said;
}

TEST(BearerMatches, OnlyTheExactTokenWithTheBearerScheme) {
    const std::string token = "0123456789abcdef0123";
    struct Case {
        std::string Header;
        bool Matches;
    };
    // The scheme may be in any letter case, but exactly one space and the exact token must follow.
    // The 20-character token is tried one character short, one too long, and at equal length with
    // its last 3 turned into 4. In the last case a NUL replaces the character at index 5, so the
    // length still fits and only the content differs.
    const std::vector<Case> cases{
        {"Bearer " + token, true},
        {"bearer " + token, true},
        {"BEARER " + token, true},
        {"Bearer " + token + " ", false},
        {"Bearer  " + token, false},
        {"Bearer " + token.substr(0, token.size() - 1), false},
        {"Bearer " + token + "4", false},
        {"Bearer " + token.substr(0, token.size() - 1) + "4", false},
        {"Basic " + token, false},
        {token, false},
        {"Bearer ", false},
        {"", false},
        {std::string("Bearer ") + token.substr(0, 5) + '\0' + token.substr(6), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BearerMatches(c.Header, token), c.Matches) << c.Header;
    }
    // An empty expected token matches nothing, even when the header's token part is empty too and
    // the two would compare equal.
    EXPECT_FALSE(BearerMatches("Bearer ", ""));
}

}  // namespace
}  // namespace trivex::station::http
