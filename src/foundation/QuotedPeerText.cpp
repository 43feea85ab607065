#include "foundation/QuotedPeerText.h"

namespace kl {

std::string quotedPeerText(std::string_view bytes, size_t shown) {
    std::string text = "\"";
    for (unsigned char c : bytes.substr(0, shown)) {
        if (c == '"' || c == '\\') {
            text += '\\';
            text += char(c);
        } else if (c >= 0x20 && c < 0x7f) {
            text += char(c);
        } else {
            static constexpr char kHex[] = "0123456789abcdef";
            text += {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
        }
    }
    text += '"';
    if (bytes.size() > shown) text += "... (" + std::to_string(bytes.size()) + " bytes)";
    return text;
}

}  // namespace kl
