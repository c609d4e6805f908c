/*
 * Mounts a size-limited tmpfs on a folder and detaches it when the object is destroyed. A failed
 * mount does not throw: the constructor keeps the reason in FWhy and leaves FMounted false, so
 * callers must check Mounted() before they use Fill or SetReadOnly, which would otherwise act on
 * the ordinary folder or fail.
 */
#include "small_disk.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace trivex::station::testing {

SmallDisk::SmallDisk(std::filesystem::path folder, std::string size)
    : FPath(std::move(folder)), FSize(std::move(size)) {
    std::filesystem::create_directories(FPath);
    if (::geteuid() != 0) {
        FWhy = "mounting a small file system for the journal needs root; run the tests as root";
        return;
    }
    const std::string options = "size=" + FSize + ",mode=0700";
    if (::mount("tmpfs", FPath.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        FWhy = std::string("cannot mount a tmpfs for the journal: ") + std::strerror(errno);
        return;
    }
    FMounted = true;
}

// The lazy detach works even while a file on the disk is still open.
SmallDisk::~SmallDisk() {
    if (FMounted) {
        (void)::umount2(FPath.c_str(), MNT_DETACH);
    }
}

void SmallDisk::Fill() {
    const auto file = FPath / "filler";
    const int fd = ::open(  // NOLINT(cppcoreguidelines-pro-type-vararg)
        file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    // Big blocks first, then single bytes: not one byte is left.
    for (std::size_t block : {std::size_t{65536}, std::size_t{1}}) {
        const std::vector<char> zeros(block, '\0');
        // A short write ends the loop just as an error does; the one-byte pass then takes what is
        // left.
        while (::write(fd, zeros.data(), zeros.size()) == static_cast<ssize_t>(zeros.size())) {
        }
    }
    ::close(fd);
}

void SmallDisk::Free() {
    std::error_code ignored;
    std::filesystem::remove(FPath / "filler", ignored);
}

// Size and mode are repeated from the first mount, so only the read-only flag changes.
bool SmallDisk::SetReadOnly(bool readOnly) {
    const std::string options = "size=" + FSize + ",mode=0700";
    return ::mount("tmpfs", FPath.c_str(), "tmpfs",
                   MS_REMOUNT | (readOnly ? static_cast<unsigned long>(MS_RDONLY) : 0UL),
                   options.c_str()) == 0;
}

}  // namespace trivex::station::testing
