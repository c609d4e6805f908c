// trivex-host: a minimal host. It loads the driver library at run time, hands it the
// package's serial port for one line, opens the line and polls dispensers on it, printing
// each dispenser's state.
//
// Exit status: 0 when every poll was answered, 1 when the driver could not be loaded or a
// line or dispenser failed, 2 for a usage error.
#include <dlfcn.h>
#include <iconv.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "serial/serial_port.h"
#include "trivex/trivex.h"

namespace {

// The driver's messages are Windows-1251 bytes; the terminal wants UTF-8.
std::string FromCp1251(const std::string& text) {
    iconv_t converter = ::iconv_open("UTF-8", "CP1251");
    // NOLINTNEXTLINE(performance-no-int-to-ptr): iconv_open's documented failure value
    if (converter == reinterpret_cast<iconv_t>(-1)) {
        return text;  // no converter on this system: show the bytes as they are
    }
    std::string input = text;
    std::string output(text.size() * 3 + 1, '\0');
    char* in = input.data();
    char* out = output.data();
    std::size_t inLeft = input.size();
    std::size_t outLeft = output.size();
    const std::size_t done = ::iconv(converter, &in, &inLeft, &out, &outLeft);
    ::iconv_close(converter);
    if (done == static_cast<std::size_t>(-1)) {
        return text;
    }
    output.resize(output.size() - outLeft);
    return output;
}

std::string Hex(uint8_t byte) {
    constexpr std::string_view kDigits = "0123456789ABCDEF";
    return {'0', 'x', kDigits[byte >> 4U], kDigits[byte & 0x0FU]};
}

// The state byte PollStatus returns: its upper five bits the state, the lower three the
// nozzle.
std::string DescribeState(uint16_t status) {
    const auto state = static_cast<uint8_t>(status & 0xFFU);
    const std::string nozzle = std::to_string(state & 0x07U);
    switch (state & 0xF8U) {
        case trivex::stIdle:
            return "idle (" + Hex(state) + ")";
        case trivex::stBusy:
            return "busy, nozzle " + nozzle + " (" + Hex(state) + ")";
        case trivex::stCalling:
            return "calling, nozzle " + nozzle + " (" + Hex(state) + ")";
        default:
            return "state " + Hex(state);
    }
}

struct LibraryCloser {
    void operator()(void* handle) const noexcept { ::dlclose(handle); }
};
struct DriverReleaser {
    void operator()(trivex::TDZ47* driver) const noexcept { trivex::TDZ47::Release(driver); }
};

// The driver loaded unless --driver says otherwise; the CMake project sets the installed one.
#ifndef TRIVEX_DRIVER_FILE
// NOLINTNEXTLINE(cppcoreguidelines-macro-usage): the build's compile definition, defaulted
#define TRIVEX_DRIVER_FILE "libTrivex.so.1"
#endif

int Run(int argc, char** argv) {
    CLI::App app{"Loads the Trivex driver, opens one serial line and polls dispensers on it.",
                 "trivex-host"};
    std::string device;
    std::string driverFile = TRIVEX_DRIVER_FILE;
    uint32_t channel = 1;
    std::vector<uint32_t> addresses{1};
    unsigned polls = 5;
    unsigned intervalMs = 200;
    app.add_option("-d,--device", device, "Serial device of the line, e.g. /dev/ttyUSB0")
        ->required();
    app.add_option("--driver", driverFile, "Driver library to load")->capture_default_str();
    app.add_option("-c,--channel", channel, "Channel number of the line")
        ->capture_default_str()
        ->check(CLI::Range(1, 32));
    app.add_option("-a,--address", addresses, "Dispenser address to poll (repeatable)")
        ->capture_default_str()
        ->check(CLI::Range(1, 32));
    app.add_option("-n,--polls", polls, "Polls of each dispenser")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    app.add_option("--interval-ms", intervalMs, "Pause between rounds of polls")
        ->capture_default_str();
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        return app.exit(error) == 0 ? 0 : 2;
    }

    // RTLD_LOCAL: the driver's symbols stay out of the program's namespace; only the two
    // factories are looked up by name.
    const std::unique_ptr<void, LibraryCloser> library(
        ::dlopen(driverFile.c_str(), RTLD_NOW | RTLD_LOCAL));
    if (!library) {
        std::cerr << "trivex-host: cannot load the driver " << driverFile << ": " << ::dlerror()
                  << "; check --driver or reinstall the trivex package\n";
        return 1;
    }
    const auto getDZ47 = reinterpret_cast<TGetDZ47>(::dlsym(library.get(), "GetDZ47"));
    if (getDZ47 == nullptr) {
        std::cerr << "trivex-host: " << driverFile
                  << " has no GetDZ47: it is not the Trivex driver; check --driver\n";
        return 1;
    }

    int status = 0;
    try {
        // The port outlives the driver, which holds it.
        trivex::serial::SerialPort port;
        trivex::serial::LineOptions line;
        line.Device = device;
        port.AddLine(channel, line);
        const std::unique_ptr<trivex::TDZ47, DriverReleaser> driver(getDZ47(0, 0, &port));
        if (!driver) {
            std::cerr << "trivex-host: the driver made no driver object\n";
            return 1;
        }
        trivex::TShortString info{};
        driver->GetDriverInfo(info);
        std::cout << "driver: "
                  << FromCp1251(std::string(reinterpret_cast<const char*>(&info[1]), info[0]))
                  << "\n";

        try {
            driver->OpenChannel(channel);  // 2400 baud 8N1, initialises addresses 1 and 2
            std::cout << "line " << channel << ": " << device << " open\n";
        } catch (const trivex::serial::EPortError& error) {
            std::cerr << "trivex-host: " << error.what() << "\n";
            return 1;
        } catch (const trivex::ESerialIO& error) {
            // The line is open but a dispenser did not take the init: others may answer.
            std::cout << "line " << channel << ": " << device
                      << " open; initialising failed: " << FromCp1251(error.what()) << "\n";
        }

        for (unsigned round = 1; round <= polls; ++round) {
            for (const uint32_t address : addresses) {
                std::cout << "poll " << round << " address " << address << ": ";
                try {
                    std::cout << DescribeState(driver->PollStatus(channel, address)) << "\n";
                } catch (const trivex::ESerialIO& error) {
                    std::cout << "no answer: " << FromCp1251(error.what()) << "\n";
                    status = 1;
                }
            }
            if (round < polls) {
                std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
            }
        }
    } catch (const trivex::serial::EPortError& error) {
        std::cerr << "trivex-host: " << error.what() << "\n";
        return 1;
    } catch (const trivex::Exception& error) {
        std::cerr << "trivex-host: " << FromCp1251(error.what()) << "\n";
        return 1;
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const std::exception& error) {
        std::cerr << "trivex-host: " << error.what() << "\n";
        return 1;
    }
}
