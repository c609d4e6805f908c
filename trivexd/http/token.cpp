/*
 * Obtains the bearer token at startup and checks request headers against it. Loading opens the
 * file, judges owner, mode and size on that open descriptor, then reads, trims and validates the
 * text; only a missing file leads to making a new token and writing it out. Failures there are
 * thrown as runtime errors, while the header check just answers true or false.
 */
#include "trivexd/http/token.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace trivex::station::http {

namespace {

// Two hex digits a byte make a 64-character token, well above the shortest length accepted on
// loading.
constexpr std::size_t kTokenBytes = 32;
constexpr std::size_t kShortestToken = 16;
// The error texts below spell out 4096 and 16 as words of their own, so a change to either limit
// must be made there too.
constexpr off_t kLongestTokenFile = 4096;

std::string Quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

// Closes the descriptor on every way out, including the throws. A failed open is held as a
// negative number and not closed. Copying and moving are off, since two owners would close the
// same number twice.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor(Descriptor&&) = delete;
    Descriptor& operator=(Descriptor&&) = delete;
    [[nodiscard]] int Get() const { return fd_; }

private:
    int fd_;
};

std::string RandomHex() {
    std::array<unsigned char, kTokenBytes> bytes{};
    std::size_t got = 0;
    // getrandom may be interrupted or return fewer bytes than asked, so the loop carries on from
    // what it has until all 32 are filled.
    while (got < bytes.size()) {
        const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error(std::string("cannot make a token: getrandom failed: ") +
                                     std::strerror(errno));
        }
        got += static_cast<std::size_t>(n);
    }
    static constexpr std::string_view kDigits = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (const unsigned char b : bytes) {
        // High half first: the byte 0xA7 becomes "a7".
        hex.push_back(kDigits[b >> 4U]);
        hex.push_back(kDigits[b & 0x0FU]);
    }
    return hex;
}

void WriteAll(int fd, const std::string& text, const std::filesystem::path& path) {
    std::size_t done = 0;
    // A write may take only part of the text; the next one starts after the bytes already taken.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error("cannot write the token file " + Quoted(path) + ": " +
                                     std::strerror(errno));
        }
        done += static_cast<std::size_t>(n);
    }
}

std::string Trim(std::string_view text) {
    const auto isSpace = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    while (!text.empty() && isSpace(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isSpace(text.back())) {
        text.remove_suffix(1);
    }
    return std::string(text);
}

// O_EXCL makes the open fail if anything has appeared at the path since the caller found it
// missing, so of two processes starting together only one writes a token and the other gets an
// error.
std::string Create(const std::filesystem::path& path) {
    // open(2) takes the mode as its variadic argument.
    const Descriptor fd(::open(  // NOLINT(cppcoreguidelines-pro-type-vararg)
        path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
    if (fd.Get() < 0) {
        throw std::runtime_error("cannot create the token file " + Quoted(path) + ": " +
                                 std::strerror(errno) +
                                 "; check that its folder exists and is writable by this user");
    }
    // The umask cannot widen 0600, but a restrictive one could narrow it to unreadable.
    ::fchmod(fd.Get(), S_IRUSR | S_IWUSR);
    std::string token = RandomHex();
    // The newline is only in the file. Trim drops it on the next load, which then yields the same
    // token as is returned here.
    WriteAll(fd.Get(), token + "\n", path);
    // The token is handed out only once fsync has reported success, so a late write error is not
    // missed.
    if (::fsync(fd.Get()) != 0) {
        throw std::runtime_error("cannot write the token file " + Quoted(path) + ": " +
                                 std::strerror(errno));
    }
    return token;
}

}  // namespace

// The checks use fstat on the open descriptor rather than the path, so the file examined is the
// very one read, even if the path is replaced meanwhile.
std::string LoadOrCreateToken(const std::filesystem::path& tokenFile) {
    const Descriptor fd(::open(  // NOLINT(cppcoreguidelines-pro-type-vararg)
        tokenFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (fd.Get() < 0) {
        // Other errors, such as a denied permission, are reported and never lead to a new token. A
        // missing folder also gives ENOENT; Create then fails with its hint about the folder.
        if (errno == ENOENT) {
            return Create(tokenFile);
        }
        throw std::runtime_error("cannot open the token file " + Quoted(tokenFile) + ": " +
                                 std::strerror(errno));
    }
    struct stat info {};
    if (::fstat(fd.Get(), &info) != 0) {
        throw std::runtime_error("cannot read the token file " + Quoted(tokenFile) + ": " +
                                 std::strerror(errno));
    }
    if (!S_ISREG(info.st_mode)) {
        throw std::runtime_error("the token file " + Quoted(tokenFile) +
                                 " is not a regular file; give the path of a file");
    }
    // The owner can change the mode at will, so the mode check below means little unless the file
    // is the service's own.
    if (info.st_uid != ::geteuid()) {
        throw std::runtime_error("the token file " + Quoted(tokenFile) + " belongs to user " +
                                 std::to_string(info.st_uid) + ", not to the service's user " +
                                 std::to_string(::geteuid()) +
                                 "; run chown to give it to the "
                                 "service's user (or delete it to have a new token made)");
    }
    // Any group or other bit refuses the file: 0640 leaves 0040 and is rejected, while 0600 and
    // 0400 pass.
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        std::string mode = "0000";
        // Fills the octal digits from the right, three bits at a time: 0640 writes '0', '4', '6',
        // then the leading '0'.
        for (unsigned digit = 0, bits = info.st_mode & 07777U; digit < 4; ++digit, bits >>= 3U) {
            mode[3 - digit] = static_cast<char>('0' + (bits & 7U));
        }
        throw std::runtime_error("the token file " + Quoted(tokenFile) + " has mode " + mode +
                                 ": group or others may read or change it; run chmod 600 " +
                                 Quoted(tokenFile) + " (or delete it to have a new token made)");
    }
    // Checked before the buffer is sized from it.
    if (info.st_size > kLongestTokenFile) {
        throw std::runtime_error("the token file " + Quoted(tokenFile) +
                                 " is too long for a token (4096 bytes at most)");
    }
    std::string content(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t got = 0;
    while (got < content.size()) {
        const ssize_t n = ::read(fd.Get(), content.data() + got, content.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throw std::runtime_error("cannot read the token file " + Quoted(tokenFile) + ": " +
                                     std::strerror(errno));
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    // If the file shrank while being read, this drops the unread NUL bytes at the end.
    content.resize(got);
    std::string token = Trim(content);
    // Measured after trimming, so an empty or all-blank file is refused here as well.
    if (token.size() < kShortestToken) {
        throw std::runtime_error("the token file " + Quoted(tokenFile) +
                                 " holds no token of 16 characters or more; put one in it "
                                 "(or delete it to have a new token made)");
    }
    // The range runs from '!' to '~'. Bytes above ASCII fail either way: negative where char is
    // signed, over 0x7E where it is not.
    for (const char c : token) {
        if (c < 0x21 || c > 0x7E) {
            throw std::runtime_error("the token file " + Quoted(tokenFile) +
                                     " holds a token with spaces or control or non-ASCII "
                                     "characters; use printable ASCII characters only");
        }
    }
    return token;
}

bool BearerMatches(std::string_view header, std::string_view token) {
    constexpr std::string_view kScheme = "bearer ";
    // An empty token matches nothing; otherwise a bare "Bearer " would be accepted. The length
    // test also keeps header[i] below in range.
    if (header.size() < kScheme.size() || token.empty()) {
        return false;
    }
    for (std::size_t i = 0; i < kScheme.size(); ++i) {
        const char c = header[i];
        const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if (lower != kScheme[i]) {
            return false;
        }
    }
    // The scheme includes one space, and whatever follows is compared as it stands: a second space
    // counts as part of the given token and fails.
    const std::string_view given = header.substr(kScheme.size());
    // Every byte of the token is compared whatever the given one holds; only the token's
    // length shows in the time taken.
    unsigned difference = given.size() == token.size() ? 0U : 1U;
    // Past the end of a short given token the complement of the expected byte stands in, which
    // gives 0xFF, a sure difference. A longer one is caught by the 1 that difference starts with.
    // Bits are only ever added, so a later match cannot undo an earlier mismatch.
    for (std::size_t i = 0; i < token.size(); ++i) {
        const auto expected = static_cast<unsigned char>(token[i]);
        const auto actual = i < given.size() ? static_cast<unsigned char>(given[i])
                                             : static_cast<unsigned char>(~expected);
        difference |= static_cast<unsigned>(expected ^ actual);
    }
    return difference == 0U;
}

}  // namespace trivex::station::http
