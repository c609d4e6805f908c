/*
 * Turns a transfer's result code into one sentence that says what happened and what to do about
 * it. The overload for the enum holds the texts, and the one for a plain int32_t casts its number
 * and passes it on. The texts are string literals, so a returned view stays valid for the life of
 * the program and nothing is allocated.
 */
#include "serial/errors.h"

namespace trivex::serial {

std::string_view Describe(TransferResult result) noexcept {
    // There is no default case, so a compiler that warns about unhandled enumerators points here
    // when TransferResult gains one. Until it has a case, such a value gets the text after the
    // switch.
    switch (result) {
        case TransferResult::Ok:
            return "the exchange succeeded";
        case TransferResult::Timeout:
            return "no answer: the dispenser sent nothing within the response timeout on any "
                   "try; check its power, its address and the wiring, or raise the response "
                   "timeout";
        case TransferResult::Rejected:
            return "the answer was rejected (length, start byte, end byte or CRC) on every try; "
                   "check the line speed and settings, noise on the line and whether another "
                   "device talks on it";
        case TransferResult::ForeignAnswer:
            return "only another address's answers came, on every try (a dispenser answering "
                   "late, or two on one address); check that each dispenser has an address of "
                   "its own, and raise the response timeout if one answers slowly";
        case TransferResult::NotOpen:
            return "the serial line is not open: add and configure the line, or wait until the "
                   "device is back (the port tries to reopen it on later transfers)";
        case TransferResult::IoError:
            return "input/output error: the serial device failed or vanished and was closed; "
                   "check the cable or USB adapter (the port reopens the line on a later "
                   "transfer)";
        case TransferResult::InvalidChannel:
            return "the channel number is outside 1 to 32; use a channel from 1 to 32";
        case TransferResult::InvalidArgument:
            // The 64 is part of the text and does not follow AnswerReader::kCapacity when that
            // changes.
            return "the request or answer buffer is null or longer than the port's 64-byte "
                   "receive buffer allows; pass valid buffers and shorter frames";
        case TransferResult::WriteStalled:
            return "the request could not be written before the write deadline (output "
                   "blocked); check the adapter and that no flow control holds the line";
        case TransferResult::LineBusy:
            return "the serial line was lost and is now held by another program; stop that "
                   "program (the port's health names it) and the port takes the line back on a "
                   "later transfer";
        case TransferResult::Yielded:
            return "the request was not sent: it gave way to an urgent one waiting for the "
                   "line; send it again once that has gone";
        case TransferResult::EchoingLine:
            return "the line hands every request back (an RS-485 adapter's echo), so what came "
                   "back is not a dispenser's answer; set the line's echo option (trivex: "
                   "--echo)";
    }
    // Reached only by a value that matches no case, for example 12 or -1 from the int32_t
    // overload.
    return "unknown transfer result code; it did not come from this serial port";
}

std::string_view Describe(int32_t result) noexcept {
    // The enum's underlying type is fixed as int32_t, so the cast is defined for every number,
    // enumerator or not.
    return Describe(static_cast<TransferResult>(result));
}

}  // namespace trivex::serial
