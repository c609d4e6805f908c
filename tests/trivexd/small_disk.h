// A small file system of its own for a journal (a tmpfs mounted in a temporary folder), that
// a test can fill to the last byte, free again, or make read-only. Mounting needs root:
// Mounted() is false (and Why() says so) otherwise, and the test skips.
#pragma once

#include <filesystem>
#include <string>

namespace trivex::station::testing {

class SmallDisk {
public:
    explicit SmallDisk(std::filesystem::path folder, std::string size = "2m");
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    SmallDisk(SmallDisk&&) = delete;
    SmallDisk& operator=(SmallDisk&&) = delete;

    [[nodiscard]] bool Mounted() const noexcept { return FMounted; }
    [[nodiscard]] const std::string& Why() const noexcept { return FWhy; }
    [[nodiscard]] const std::filesystem::path& Path() const noexcept { return FPath; }

    // Writes a filler file until the disk has no byte left; Free removes it.
    void Fill();
    void Free();
    // Remounts read-only or writable (fails while a file is open for writing on it).
    bool SetReadOnly(bool readOnly);

private:
    std::filesystem::path FPath;
    bool FMounted = false;
    std::string FWhy;
    std::string FSize;
};

}  // namespace trivex::station::testing
