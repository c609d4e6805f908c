/*
 * Builds the list of places where the driver library may lie, opens the first one that loads and
 * offers GetDZ47, and makes driver objects through that factory. Load takes the candidates in
 * order and gathers the reason each was turned down, which becomes the LoadError text when none is
 * left. The handle belongs to the DriverLibrary that Load returns and is given back by its
 * destructor, so the stored factory pointer may be called only while that object lives.
 */
#include "loader/library.h"

#include <dlfcn.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <system_error>

#ifndef TRIVEX_LIBRARY_NAME
#define TRIVEX_LIBRARY_NAME "libTrivex.so.1"
#endif
#ifndef TRIVEX_INSTALL_LIBDIR
#define TRIVEX_INSTALL_LIBDIR "lib"
#endif
#ifndef TRIVEX_LIBRARY_ARCHITECTURE
#define TRIVEX_LIBRARY_ARCHITECTURE ""
#endif

namespace trivex::loader {

std::string ProgramPath() {
    std::error_code error;
    const auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : path.string();
}

std::vector<std::string> LibraryCandidates(const std::string& programPath) {
    std::vector<std::string> candidates;
    // Paths are compared after a purely lexical clean-up, without touching the disk, and a repeat
    // is dropped. With the default macros, /opt/t/bin/trivex gives /opt/t/bin, /opt/t and
    // /opt/t/lib, each with the library name; the second /opt/t/lib, from the empty architecture,
    // is not added, and the bare name comes last.
    auto add = [&candidates](const std::filesystem::path& path) {
        const std::string text = path.lexically_normal().string();
        for (const auto& known : candidates) {
            if (known == text) {
                return;
            }
        }
        candidates.push_back(text);
    };
    if (!programPath.empty()) {
        const std::filesystem::path folder = std::filesystem::path(programPath).parent_path();
        add(folder / TRIVEX_LIBRARY_NAME);
        add(folder / ".." / TRIVEX_LIBRARY_NAME);
        const std::filesystem::path prefix = folder / "..";
        const std::filesystem::path libdir(TRIVEX_INSTALL_LIBDIR);
        if (libdir.is_absolute()) {
            add(libdir / TRIVEX_LIBRARY_NAME);
        } else {
            add(prefix / libdir / TRIVEX_LIBRARY_NAME);
        }
        if (std::string_view(TRIVEX_LIBRARY_ARCHITECTURE).empty()) {
            add(prefix / "lib" / TRIVEX_LIBRARY_NAME);
        } else {
            add(prefix / "lib" / TRIVEX_LIBRARY_ARCHITECTURE / TRIVEX_LIBRARY_NAME);
            add(prefix / "lib" / TRIVEX_LIBRARY_NAME);
        }
    }
    candidates.emplace_back(TRIVEX_LIBRARY_NAME);
    return candidates;
}

std::shared_ptr<DriverLibrary> DriverLibrary::Load(const std::optional<std::string>& path) {
    const std::vector<std::string> candidates =
        path ? std::vector<std::string>{*path} : LibraryCandidates(ProgramPath());
    std::string tried;
    for (const auto& candidate : candidates) {
        const bool bareName = candidate.find('/') == std::string::npos;
        // Only the listed paths are tested beforehand: a bare name is searched for by dlopen, and
        // a path the caller gave goes straight to it, so that the loader's own message is
        // reported.
        if (!bareName && !path && ::access(candidate.c_str(), F_OK) != 0) {
            tried += "\n  " + candidate + ": not there";
            continue;
        }
        // A path given with --library is opened as a path even without a slash.
        const std::string opened = (path && bareName) ? "./" + candidate : candidate;
        void* handle = ::dlopen(opened.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* why = ::dlerror();
            tried += "\n  " + candidate + ": " + (why != nullptr ? why : "cannot be loaded");
            continue;
        }
        auto* factory = reinterpret_cast<TGetDZ47>(::dlsym(handle, "GetDZ47"));
        if (factory == nullptr) {
            tried += "\n  " + candidate + ": has no GetDZ47 (not the dispenser driver library)";
            ::dlclose(handle);
            continue;
        }
        std::string where = candidate;
        // With a slash, the path that was opened is known and is made canonical. A bare name does
        // not tell where the loader found it, so the folder is asked from the handle; if that
        // fails, the name alone is kept.
        if (!bareName) {
            std::error_code error;
            const auto canonical = std::filesystem::weakly_canonical(opened, error);
            where = error ? candidate : canonical.string();
        } else if (std::array<char, 4096> origin{};
                   ::dlinfo(handle, RTLD_DI_ORIGIN, origin.data()) == 0) {
            where = std::string(origin.data()) + "/" + candidate;
        }
        return std::shared_ptr<DriverLibrary>(new DriverLibrary(handle, where, factory));
    }
    throw LoadError("cannot load the driver library " + std::string(TRIVEX_LIBRARY_NAME) +
                    "; tried:" + tried +
                    "\ngive its path with --library PATH, or install it beside the program");
}

DriverLibrary::~DriverLibrary() { ::dlclose(FHandle); }

TDZ47* DriverLibrary::MakeDriver(TChannelPort& port) const {
    TDZ47* driver = FFactory(0, 0, &port);
    if (driver == nullptr) {
        throw LoadError("the driver library " + FPath +
                        " made no driver object (GetDZ47 returned null); "
                        "check that it is a working build of the library");
    }
    return driver;
}

std::string DriverInfo(TDZ47& driver) {
    TShortString text{};
    driver.GetDriverInfo(text);
    // Byte 0 holds the length and the characters follow from byte 1; no terminator is relied on.
    return {reinterpret_cast<const char*>(&text[1]), text[0]};
}

}  // namespace trivex::loader
