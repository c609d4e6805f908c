// The simulator linked into a shared object and loaded at run time.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <string>

namespace {

TEST(SimulatorPlugin, RunsFromASharedObject) {
    // RTLD_NOW resolves undefined symbols here, so a missing one fails the load, not a later call.
    void* handle = ::dlopen(TRIVEX_SIM_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << ::dlerror();
    using Probe = int (*)(char*, unsigned);
    const auto probe = reinterpret_cast<Probe>(::dlsym(handle, "TrivexSimPluginProbe"));
    ASSERT_NE(probe, nullptr) << ::dlerror();
    std::array<char, 512> path{};
    // Returns 1 if the start fails, 2 if path plus terminator exceeds 512 bytes, 3 without a
    // snapshot for address 3.
    EXPECT_EQ(probe(path.data(), static_cast<unsigned>(path.size())), 0);
    EXPECT_EQ(std::string(path.data()).rfind('/', 0), 0U) << "an absolute line path";
    // The probe's simulator is a local, destroyed before its code is unloaded.
    EXPECT_EQ(::dlclose(handle), 0);
}

}  // namespace
