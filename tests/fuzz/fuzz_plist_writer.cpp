// libFuzzer target over property-list writing: a value with arbitrary text in its strings and
// keys goes through the binary and the XML writer; each write either comes back equal, byte for
// byte, or is refused, and is refused exactly when some text holds a NUL or is not well-formed
// UTF-8 (judged by ICU).
#include <unicode/ustring.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/ValuePlist.h"

namespace {

using namespace kl;

struct Reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    uint8_t byte() { return at < size ? data[at++] : 0; }
};

// Pieces for bytes from 0x80: well-formed sequences and the ill-formed kinds (an encoded
// surrogate, an overlong form, past U+10FFFF, cut short, a stray continuation).
const char* const kPieces[] = {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xef\xbf\xbf", "\xed\x9f\xbf",
                               "\xf4\x8f\xbf\xbf", "\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80", "\xe2\x82",
                               "\x80"};

bool wellFormed(const std::string& text) {
    if (text.find('\0') != std::string::npos) return false;
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    u_strFromUTF8(nullptr, 0, &length, text.data(), int32_t(text.size()), &status);
    return status != U_INVALID_CHAR_FOUND && status != U_ILLEGAL_CHAR_FOUND && status != U_TRUNCATED_CHAR_FOUND;
}

std::string text(Reader& in) {
    std::string s;
    for (size_t i = 0, n = in.byte() % 12; i < n; ++i) {
        uint8_t b = in.byte();
        if (b < 0x80) s += char(b);
        else if (b < 0xC0) s += kPieces[b % std::size(kPieces)];
        else s += char(b);
    }
    return s;
}

Value make(Reader& in, int depth) {
    uint8_t kind = in.byte() % (depth < 4 ? 6 : 4);
    switch (kind) {
        case 0: return Value(text(in));
        case 1: {
            uint64_t v = 0;
            for (int i = 0; i < 8; ++i) v = v << 8 | in.byte();
            return Value(int64_t(v));
        }
        case 2: return Value(bool(in.byte() & 1));
        case 3: {
            Bytes b(in.byte() % 16);
            for (auto& x : b) x = in.byte();
            return Value(std::move(b));
        }
        case 4: {
            Array a;
            for (size_t i = 0, n = in.byte() % 5; i < n; ++i) a.push_back(make(in, depth + 1));
            return Value(std::move(a));
        }
        default: {
            Dictionary d;
            for (size_t i = 0, n = in.byte() % 5; i < n; ++i) {
                std::string key = text(in);
                d.set(key, make(in, depth + 1));
            }
            return Value(std::move(d));
        }
    }
}

// Whether every string and key of v is well-formed text without NUL.
bool allTextWellFormed(const Value& v) {
    if (const std::string* s = v.asString()) return wellFormed(*s);
    if (const Array* a = v.asArray())
        for (const Value& e : *a)
            if (!allTextWellFormed(e)) return false;
    if (const Dictionary* d = v.asDictionary())
        for (const auto& [key, e] : *d)
            if (!wellFormed(key) || !allTextWellFormed(e)) return false;
    return true;
}

void require(bool ok, const char* what, const Value& v) {
    if (ok) return;
    std::fprintf(stderr, "plist writer fault: %s for %s\n", what, v.description().c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in{data, size};
    Value v = make(in, 0);
    const bool writable = allTextWellFormed(v);
    for (auto format : {PlistFormat::Binary, PlistFormat::Xml}) {
        auto written = valueToPlist(v, format);
        require(written.ok() == writable, writable ? "refused whole text" : "wrote text it cannot hold whole", v);
        if (!written) continue;
        auto back = valueFromPlist(std::string_view(reinterpret_cast<const char*>(written->data()), written->size()));
        require(back.ok(), "cannot read what it wrote", v);
        require(*back == v, "read back something else", v);
    }
    return 0;
}
