#!/usr/bin/env python3
"""Writes the hand-made seeds of the fuzz corpora (fuzz/corpus/<target>/seed-*).

The driver session's corpus is grown by the fuzzer itself and merged down (see run.sh);
this script only lays frames where a target's input format starts with them.
"""
import pathlib

HERE = pathlib.Path(__file__).resolve().parent


def crc16_arc(data):
    crc = 0
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def frame(start, d1, d2, d3, d4):
    crc = crc16_arc([d1, d2, d3, d4])
    return bytes([start, d1, d2, d3, d4, 0x0D, crc & 0xFF, crc >> 8])


GOOD = {
    "poll": frame(0x1F, 0x31, 0, 0, 0),
    "init": frame(0x1A, 0x32, 0, 0, 0),
    "volume": frame(0x1F, 0x31, 0xE1, 0x23, 0x45),
    "done": frame(0x1F, 0x50, 0xF0, 0x99, 0x99),
    "total_high": frame(0x1F, 0x31, 0xB1, 0x12, 0x34),
    "total_low": frame(0x1F, 0x31, 0xB2, 0x56, 0x78),
    "nozzle_id": frame(0x1F, 0x31, 0xDD, 0x00, ord("9")),
    "confirm": frame(0x1F, 0x31, 0x51, 0x59, 0x0F),
    "price_preface": frame(0x1F, 0x31, 0x51, 0x0C, 0x22),
    "price": frame(0x1F, 0x31, 0x60, 0x12, 0x34),
    "money_whole": frame(0x1F, 0x31, 0x7C, 0x00, 0x12),
    "totals": frame(0x1F, 0x31, 0x5B, 0x30, 0x22),
    "bad_address": frame(0x1F, 0x51, 0, 0, 0),
}
BAD = {
    "bad_crc": GOOD["poll"][:6] + bytes([GOOD["poll"][6] ^ 1, GOOD["poll"][7]]),
    "bad_end": GOOD["poll"][:5] + b"\x0A" + GOOD["poll"][6:],
    "bad_start": b"\x1E" + GOOD["poll"][1:],
    "short": GOOD["poll"][:7],
    "long": GOOD["poll"] + b"\x00",
}


def write(target, name, data):
    folder = HERE / "corpus" / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / f"seed-{name}").write_bytes(data)


def main():
    frames = {**GOOD, **BAD}
    # fuzz_answer_check: channel, count, flags, bytes.
    for name, data in frames.items():
        write("fuzz_answer_check", name, bytes([1, len(data), 0]) + data)
    write("fuzz_answer_check", "count8_no_buffer", bytes([2, 8, 1]))
    write("fuzz_answer_check", "count0", bytes([32, 0, 0]) + GOOD["poll"])
    write("fuzz_answer_check", "count255", bytes([255, 255, 0]) + GOOD["poll"])

    # fuzz_sim_parser: a byte stream.
    for name, data in frames.items():
        write("fuzz_sim_parser", name, data)
    write("fuzz_sim_parser", "stream",
          b"\x00\x1F" + GOOD["poll"] + GOOD["volume"][:5] + GOOD["init"] + BAD["bad_crc"]
          + GOOD["confirm"] + b"\x1A\x1F")

    # fuzz_serial_trace: direction, channel, 4 bytes of time offset, bytes.
    for index, (name, data) in enumerate(frames.items()):
        write("fuzz_serial_trace", name,
              bytes([index % 4, 1 + index, 0x10, 0x27, 0, 0]) + data)
    write("fuzz_serial_trace", "negative_time", bytes([0, 7, 0xFF, 0xFF, 0xFF, 0xFF]) + GOOD["poll"])

    # fuzz_serial_reader: request length, answer length, options (1 echo, 2 the stream
    # starts with the request, 4 noise before a start byte is skipped), n, n read lengths,
    # request, stream.
    poll, running, confirm = GOOD["poll"], GOOD["volume"], GOOD["confirm"]

    def reader(name, request, answer_length, options, reads, stream):
        write("fuzz_serial_reader", name,
              bytes([len(request), answer_length, options, len(reads), *reads]) + request
              + stream)

    reader("whole", poll, 8, 0, [], running)
    reader("byte_by_byte", poll, 8, 0, [1] * 8, running)
    reader("seven_bytes", poll, 8, 0, [], running[:7])
    reader("nine_bytes", poll, 8, 0, [], running + b"\x55")
    reader("echo_with_answer", poll, 8, 3, [], running)
    reader("echo_split", poll, 8, 3, [3, 7, 6], running)
    reader("echo_then_short", poll, 8, 3, [8], running[:3])
    reader("echo_not_matching", poll, 8, 1, [], running)
    reader("echo_differs_late", poll, 8, 1, [4], poll[:3] + running[3:])
    reader("acknowledgement_echo", confirm, 8, 3, [], confirm)
    reader("overflow", poll, 64, 0, [40, 50], bytes(range(1, 91)))
    reader("echo_and_full_buffer", poll, 56, 3, [], bytes(range(1, 73)))
    reader("request_too_long", bytes(range(1, 66)), 8, 3, [], b"")
    reader("no_answer", poll, 0, 3, [], running)
    reader("noise_before_answer", poll, 8, 4, [1, 2], b"\x00\xFF" + running)
    reader("noise_around_echo", poll, 8, 5, [2, 9], b"\x55" + poll + b"\x00\x0D" + running)
    reader("noise_only", poll, 8, 4, [], b"\x00\x0D\x55\xFF")
    reader("noise_like_a_start", poll, 8, 4, [], b"\x1A" + running)


if __name__ == "__main__":
    main()
