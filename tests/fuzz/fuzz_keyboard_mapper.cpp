// libFuzzer target over the keyboard layout mapper: a small layout (tables, dead-key records and
// sequences) and a text are made from the input; whatever steps the mapper answers, played on the
// layout, must type exactly the text it was given (after normalisation), or there are no steps.
//
// Input: a header of counts and flags, then the layout's values, then the text, one byte a
// character drawn from a table of code points chosen to collide with indices, noncharacters,
// surrogates and supplementary characters.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "foundation/KLTLogging.h"
#include "screen/input/KLTKeyboardLayoutMapper.h"
#include "LayoutTypist.h"

namespace {

using namespace kl;
using Table = KeyboardLayoutTable;

constexpr char32_t kAlphabet[] = {
    u'a', u'b', u'e', u'A', u'\n', u'\r', 0x0000, 0x00E9, 0x0301, 0x3FFF, 0x4000, 0x4001, 0x7FFF, 0x8000,
    0x8001, 0x8002, 0x8003, 0xBFFF, 0xC000, 0xD800, 0xDC00, 0xFFFD, 0xFFFE, 0xFFFF, 0x1F600, 0x1F601, 0x10FFFF};
constexpr size_t kKeys = 16;

struct Reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    uint8_t byte() { return at < size ? data[at++] : 0; }
    bool more() const { return at < size; }
};

std::u16string utf16(char32_t cp) {
    if (cp < 0x10000) return std::u16string(1, char16_t(cp));
    cp -= 0x10000;
    return {char16_t(0xD800 + (cp >> 10)), char16_t(0xDC00 + (cp & 0x3FF))};
}

// A character value for an output or a record: mostly from the alphabet, sometimes any 16 bits.
uint16_t character(Reader& in) {
    uint8_t b = in.byte();
    if (b >= 0xF0) return uint16_t(in.byte() << 8 | in.byte());
    char32_t cp = kAlphabet[b % std::size(kAlphabet)];
    return cp < 0x10000 ? uint16_t(cp) : Table::kNoOutput;
}

uint16_t output(Reader& in) {
    uint8_t b = in.byte();
    switch (b % 4) {
        case 0: return uint16_t(Table::kStateRecordMark | (b >> 2) % 5);
        case 1: return uint16_t(Table::kSequenceMark | (b >> 2) % 7);
        default: return character(in);
    }
}

Table layoutFrom(Reader& in) {
    Table t;
    t.keysPerTable = kKeys;
    size_t tables = 1 + in.byte() % 3;
    uint8_t flags = in.byte();
    t.modifiersToTable.assign(kLayoutModifierCombinations, 0);
    for (uint16_t combination : gPreferredModifierCombinations) t.modifiersToTable[combination] = in.byte() % (tables + 1);
    t.defaultTable = in.byte() % (tables + 1);
    for (size_t n = 0; n < tables; ++n) {
        std::vector<uint16_t> keys(kKeys, Table::kNoOutput);
        for (auto& k : keys) k = output(in);
        t.keyToCharTables.push_back(std::move(keys));
    }
    t.hasStateRecords = flags & 1;
    for (size_t r = 0, count = in.byte() % 5; r < count; ++r) {
        Table::StateRecord record;
        record.stateZeroCharacter = in.byte() % 3 == 0 ? Table::kNoOutput : output(in);
        record.stateZeroNextState = in.byte() % 3;
        record.terminalEntries = in.byte() % 4 != 0;
        for (size_t e = 0, entries = in.byte() % 4; e < entries; ++e) record.entries.push_back({uint16_t(in.byte() % 3), output(in)});
        t.stateRecords.push_back(std::move(record));
    }
    t.hasSequences = flags & 2;
    for (size_t s = 0, count = in.byte() % 7; s < count; ++s) {
        std::u16string sequence;
        for (size_t c = 0, length = 1 + in.byte() % 2; c < length; ++c) sequence += utf16(kAlphabet[in.byte() % std::size(kAlphabet)]);
        t.sequences.push_back(std::move(sequence));
    }
    t.keypadKeys.assign(kKeys, false);
    // Modifier and Return keys outside the tables, so that the typist tells them apart.
    t.modifierKeys = {100, 101, 102, 103, 104};
    t.returnKey = 105;
    return t;
}

void require(bool ok, const char* what, const std::u16string& text) {
    if (ok) return;
    std::fprintf(stderr, "keyboard mapper fault: %s for \"%s\"\n", what, utf8FromUtf16(text).c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (setLogSink(LogSink::Memory), true);
    (void)quiet;
    Reader in{data, size};
    Table layout = layoutFrom(in);
    std::u16string text;
    while (in.more() && text.size() < 64) text += utf16(kAlphabet[in.byte() % std::size(kAlphabet)]);
    auto expected = normalizedNFC(text);
    if (!expected) return 0;

    KLTKeyboardLayoutMapper mapper(layout);
    auto steps = mapper.keycodesFromString(text);
    if (!steps.empty()) {
        auto typed = test::typedText(layout, steps);
        require(typed.has_value(), "steps without meaning on the layout", text);
        require(*typed == *expected, "typed text differs from the text sent", text);
    }
    // The second time comes from the cache and must be the same.
    require(mapper.keycodesFromString(text) == steps, "cached steps differ", text);
    return 0;
}
