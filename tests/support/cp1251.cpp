// UTF-8 to Windows-1251 for the Russian letters the driver's messages use, so that tests
// state the expected texts readably and independently of the driver's own byte strings.
#include <stdexcept>
#include <string>

namespace trivex::testing {

std::string Cp1251(const char* utf8) {
    std::string out;
    for (const auto* p = reinterpret_cast<const unsigned char*>(utf8); *p != 0;) {
        if (*p < 0x80) {
            out += static_cast<char>(*p++);
            continue;
        }
        if ((p[0] & 0xE0U) != 0xC0U || (p[1] & 0xC0U) != 0x80U) {
            throw std::invalid_argument("Cp1251: unsupported UTF-8 sequence");
        }
        const unsigned code = ((p[0] & 0x1FU) << 6U) | (p[1] & 0x3FU);
        p += 2;
        if (code < 0x410 || code > 0x44F) {
            throw std::invalid_argument("Cp1251: letter outside A..ya");
        }
        out += static_cast<char>(0xC0U + (code - 0x410U));
    }
    return out;
}

}  // namespace trivex::testing
