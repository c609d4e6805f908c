// SerialLine on a pseudo-terminal: raw mode by hand, the settings codes, restoring the
// original settings, and the errors of opening something that is not a line.
#include "serial/serial_line.h"

#include <gtest/gtest.h>
#include <termios.h>

#include <cerrno>
#include <cstring>
#include <ostream>

#include "serial/errors.h"
#include "serial/serial_port.h"
#include "serial_rig.h"

namespace trivex::serial {
namespace {

using testing::Pty;

// The slave's settings, read through the master (Linux reports the slave's termios there).
termios SlaveSettings(const Pty& pty) {
    // Zeroed first: a failed tcgetattr is a non-fatal failure here, and the caller still gets
    // defined values.
    termios settings{};
    EXPECT_EQ(::tcgetattr(pty.Master(), &settings), 0) << std::strerror(errno);
    return settings;
}

// A settings code and the format it must give. Bits is the whole character on the wire, start bit
// included: code 12 is 1 start + 8 data + 1 parity + 1 stop = 11.
struct FormatCase {
    uint32_t Code;
    uint8_t DataBits;
    Parity ParityMode;
    uint8_t StopBits;
    unsigned Bits;
};

// GoogleTest finds this overload by argument-dependent lookup; without it a failing case would be
// printed as raw bytes.
void PrintTo(const FormatCase& param, std::ostream* out) { *out << "code " << param.Code; }

class SettingsCode : public ::testing::TestWithParam<FormatCase> {};

TEST_P(SettingsCode, NamesItsCharacterFormat) {
    const FormatCase& param = GetParam();
    const auto format = FormatForSettings(param.Code);
    // Fatal, because the lines below dereference the optional.
    ASSERT_TRUE(format.has_value());
    EXPECT_EQ(format->DataBits, param.DataBits);
    EXPECT_EQ(format->ParityMode, param.ParityMode);
    EXPECT_EQ(format->StopBits, param.StopBits);
    EXPECT_EQ(format->BitsPerCharacter(), param.Bits);
}

INSTANTIATE_TEST_SUITE_P(Known, SettingsCode,
                         ::testing::Values(FormatCase{11, 8, Parity::None, 1, 10},
                                           FormatCase{12, 8, Parity::Even, 1, 11},
                                           FormatCase{13, 8, Parity::Odd, 1, 11},
                                           FormatCase{14, 8, Parity::None, 2, 11},
                                           FormatCase{21, 7, Parity::Even, 1, 10},
                                           FormatCase{22, 7, Parity::Odd, 1, 10}));

TEST(SettingsCodes, OthersAreUnknown) {
    // The neighbours of the known ranges 11 to 14 and 21 to 22, then 111, which merely contains a
    // known code, and the largest value the type can hold.
    for (const uint32_t code : {0U, 1U, 10U, 15U, 20U, 23U, 111U, 0xFFFFFFFFU}) {
        EXPECT_FALSE(FormatForSettings(code).has_value()) << code;
    }
    // Ties the two functions together: a code that is listed as supported must also have a format.
    for (const uint32_t code : SupportedSettings()) {
        EXPECT_TRUE(FormatForSettings(code).has_value()) << code;
    }
    EXPECT_TRUE(IsSupportedSpeed(2400));
    EXPECT_FALSE(IsSupportedSpeed(0));
    // One off a supported speed: the match has to be exact, not the nearest speed.
    EXPECT_FALSE(IsSupportedSpeed(2401));
}

struct RawCase {
    uint32_t Code;
    uint32_t Speed;
    // The termios constant for Speed, written out by hand so that the test does not share the
    // line's own mapping.
    speed_t Constant;
    bool TwoStopBits;
    bool Odd;
};

void PrintTo(const RawCase& param, std::ostream* out) {
    *out << "code " << param.Code << " at " << param.Speed;
}

class RawMode : public ::testing::TestWithParam<RawCase> {};

// A pseudo-terminal always keeps 8 data bits and no parity; the rest is checked here.
TEST_P(RawMode, IsSetByHandWithoutFlowControl) {
    const RawCase& param = GetParam();
    Pty pty;
    SerialLine line(pty.SlavePath());
    // The optional is dereferenced unchecked, so the cases below may hold known codes only.
    line.Configure(*FormatForSettings(param.Code), param.Speed);

    const termios settings = SlaveSettings(pty);
    // With ICANON set a read would wait for a line end, and with ISIG set some data bytes would
    // raise signals.
    EXPECT_EQ(settings.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN), 0U);
    // Each of these would swallow or alter binary data: ICRNL turns 0x0D into 0x0A, and ISTRIP
    // turns 0xE0 into 0x60.
    EXPECT_EQ(settings.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP), 0U);
    EXPECT_EQ(settings.c_oflag & OPOST, 0U);
    EXPECT_EQ(settings.c_cflag & CRTSCTS, 0U);
    // CLOCAL ignores the modem control lines, and CREAD turns the receiver on.
    EXPECT_EQ(settings.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    // With both VMIN and VTIME at zero a read returns at once with whatever has arrived, possibly
    // nothing, so deadlines have to be kept outside the read.
    EXPECT_EQ(settings.c_cc[VMIN], 0);
    EXPECT_EQ(settings.c_cc[VTIME], 0);
    EXPECT_EQ(::cfgetispeed(&settings), param.Constant);
    EXPECT_EQ(::cfgetospeed(&settings), param.Constant);
    EXPECT_EQ((settings.c_cflag & CSTOPB) != 0, param.TwoStopBits);
    EXPECT_EQ((settings.c_cflag & PARODD) != 0, param.Odd);
}

INSTANTIATE_TEST_SUITE_P(Codes, RawMode,
                         ::testing::Values(RawCase{11, 2400, B2400, false, false},
                                           RawCase{13, 9600, B9600, false, true},
                                           RawCase{14, 1200, B1200, true, false},
                                           RawCase{22, 115200, B115200, false, true}));

TEST(SerialLineLife, RestoresTheOriginalSettingsWhenClosedMovedOverOrDestroyed) {
    Pty pty;
    const termios original = SlaveSettings(pty);
    // The checks below rely on this: if the terminal started raw, a line that restored nothing
    // could pass for one that did.
    ASSERT_NE(original.c_lflag & ICANON, 0U) << "a fresh pseudo-terminal starts canonical";
    const auto expectOriginal = [&](const char* when) {
        const termios now = SlaveSettings(pty);
        EXPECT_EQ(now.c_lflag, original.c_lflag) << when;
        EXPECT_EQ(now.c_iflag, original.c_iflag) << when;
        EXPECT_EQ(now.c_cflag, original.c_cflag) << when;
        EXPECT_EQ(::cfgetospeed(&now), ::cfgetospeed(&original)) << when;
    };
    // Two stop bits and 1200 baud differ from what a fresh Linux pseudo-terminal has, so c_cflag
    // and the speed both have something to restore.
    const LineFormat format = *FormatForSettings(14);

    {
        SerialLine line(pty.SlavePath());
        line.Configure(format, 1200);
        ASSERT_EQ(SlaveSettings(pty).c_lflag & ICANON, 0U);
        line.Close();
        EXPECT_FALSE(line.IsOpen());
        expectOriginal("after Close");
        line.Close();  // idempotent
    }
    {
        SerialLine line(pty.SlavePath());
        line.Configure(format, 1200);
        SerialLine other;
        // The target starts out empty, so this assignment only hands over the open device and the
        // duty to restore it.
        other = std::move(line);
        EXPECT_FALSE(
            line.IsOpen());  // NOLINT(clang-analyzer-cplusplus.Move,bugprone-use-after-move)
        EXPECT_TRUE(other.IsOpen());
        EXPECT_EQ(SlaveSettings(pty).c_lflag & ICANON, 0U);  // the move itself restores nothing
        // Assigning an empty line over an open one has to close and restore what the target held,
        // since nothing else refers to that device any more.
        other = SerialLine();
        expectOriginal("after being moved over");
    }
    {
        // There is no Close in this block, so only the destructor can bring the settings back.
        SerialLine line(pty.SlavePath());
        line.Configure(format, 1200);
    }
    expectOriginal("after destruction");
}

TEST(SerialLineLife, ConfiguringALineThatIsNotOpenSaysSo) {
    Pty pty;
    // Three ways of not being open: never opened, closed, and moved from.
    SerialLine defaulted;
    SerialLine closed(pty.SlavePath());
    closed.Close();
    SerialLine source(pty.SlavePath());
    const SerialLine target(std::move(source));
    // The moved-from line is closed by contract.
    for (SerialLine* line : {&defaulted, &closed, &source}) {  // NOLINT(bugprone-use-after-move)
        try {
            line->Configure(LineFormat{}, 2400);
            // Non-fatal, so that the remaining lines are still tried.
            ADD_FAILURE() << "Configure accepted a line that is not open";
        } catch (const EPortError& error) {
            EXPECT_NE(error.Message().find("not open"), std::string::npos) << error.Message();
        }
        EXPECT_FALSE(line->IsOpen());
    }
    EXPECT_TRUE(target.IsOpen()) << "the moved-to line is untouched";
}

TEST(SerialLineLife, FailedConfigurationClosesTheLine) {
    Pty pty;
    SerialLine line(pty.SlavePath());
    // The format is valid and the line is open, so the unsupported speed is the only reason to
    // fail; the line must not stay open half configured.
    EXPECT_THROW(line.Configure(*FormatForSettings(11), 2401), EPortError);
    EXPECT_FALSE(line.IsOpen());
    EXPECT_EQ(line.Descriptor(), -1);
}

// A pseudo-terminal has no RS-485 mode, as many adapters' drivers have none: the line says
// so, naming the device and what to do, and stays open and usable; the port, asked for the
// mode on that line, does not open it and says the same.
TEST(Rs485Mode, ADeviceThatCannotTakeItSaysSoAndWhatToDo) {
    Pty pty;
    SerialLine line(pty.SlavePath());
    line.Configure(*FormatForSettings(11), 2400);
    try {
        line.SetRs485(Rs485Settings{.RtsOnSend = true, .DelayBeforeMs = 0, .DelayAfterMs = 0});
        ADD_FAILURE() << "a pseudo-terminal took RS-485 mode";
    } catch (const EPortError& error) {
        const std::string& message = error.Message();
        EXPECT_NE(message.find(pty.SlavePath()), std::string::npos) << message;
        EXPECT_NE(message.find("cannot switch to RS-485 mode"), std::string::npos) << message;
        EXPECT_NE(message.find("remove rs485"), std::string::npos) << message;
    }
    EXPECT_TRUE(line.IsOpen());

    SerialPort port;
    LineOptions options;
    options.Device = pty.SlavePath();
    options.Rs485 = Rs485Settings{};
    line.Close();
    // Kept outside the try block: the refusal has to come from Configure, which is the call that
    // opens the device.
    port.AddLine(1, options);
    try {
        port.Configure(1, 11, 2400);
        ADD_FAILURE() << "the port opened a line without the RS-485 mode it was given";
    } catch (const EPortError& error) {
        EXPECT_NE(error.Message().find("cannot switch to RS-485 mode"), std::string::npos)
            << error.Message();
    }
    EXPECT_FALSE(port.Health(1).Open);
}

struct OpenCase {
    const char* Path;
    // The errno value expected; it is compared through its strerror text in the message.
    int Error;
};

void PrintTo(const OpenCase& param, std::ostream* out) { *out << param.Path; }

class OpenFailure : public ::testing::TestWithParam<OpenCase> {};

TEST_P(OpenFailure, NamesThePathAndTheSystemError) {
    const OpenCase& param = GetParam();
    try {
        SerialLine line(param.Path);
        FAIL() << param.Path << " was opened as a serial line";
    } catch (const EPortError& error) {
        EXPECT_NE(error.Message().find(param.Path), std::string::npos) << error.Message();
        EXPECT_NE(error.Message().find(std::strerror(param.Error)), std::string::npos)
            << error.Message();
    }
}

// The paths fail in different ways: the first does not exist, /dev/null opens but is no terminal,
// and a directory cannot be opened for writing.
INSTANTIATE_TEST_SUITE_P(Paths, OpenFailure,
                         ::testing::Values(OpenCase{"/nonexistent/ttyTRIVEX", ENOENT},
                                           OpenCase{"/dev/null", ENOTTY}, OpenCase{"/", EISDIR}));

}  // namespace
}  // namespace trivex::serial
