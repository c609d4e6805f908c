// Finding and loading the driver library the way a host does: dlopen, then the GetDZ47
// factory; the driver is reached only through its operation table. Shared by the hosts of
// this project (trivex, trivexd).
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "trivex/trivex.h"

namespace trivex::loader {

// A library that cannot be loaded or gives no driver. The message names every path tried
// and why it failed, and says what to do.
class LoadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The places a library is looked for, in order, when no --library is given, for a program
// at programPath: beside it, one folder up (the build tree: build/cli/trivex next to
// build/libTrivex.so.1), the install tree's library folders (<prefix>/bin/trivex next to
// <prefix>/lib/<multiarch>/libTrivex.so.1 or <prefix>/lib/libTrivex.so.1), and last the bare
// name for the system's search path.
[[nodiscard]] std::vector<std::string> LibraryCandidates(const std::string& programPath);

// The running program's own path (/proc/self/exe); empty when it cannot be read.
[[nodiscard]] std::string ProgramPath();

// The loaded library; closed when the last driver made from it is released and this object
// is gone.
class DriverLibrary {
public:
    // Loads the given path, or the first candidate that loads. Raises LoadError naming every path
    // tried and why it did not load.
    static std::shared_ptr<DriverLibrary> Load(const std::optional<std::string>& path);

    ~DriverLibrary();
    DriverLibrary(const DriverLibrary&) = delete;
    DriverLibrary& operator=(const DriverLibrary&) = delete;
    DriverLibrary(DriverLibrary&&) = delete;
    DriverLibrary& operator=(DriverLibrary&&) = delete;

    [[nodiscard]] const std::string& Path() const noexcept { return FPath; }
    // A new driver object holding the port. Raises LoadError when the factory gives none.
    [[nodiscard]] TDZ47* MakeDriver(TChannelPort& port) const;

private:
    DriverLibrary(void* handle, std::string path, TGetDZ47 factory)
        : FHandle(handle), FPath(std::move(path)), FFactory(factory) {}

    void* FHandle;
    std::string FPath;
    TGetDZ47 FFactory;
};

// The driver's information text (GetDriverInfo) as the driver writes it, in Windows-1251
// (convert it before showing it).
[[nodiscard]] std::string DriverInfo(TDZ47& driver);

}  // namespace trivex::loader
