// The IPC wire codec: exact round trips, cutting a stream into frames, and refusing what does not
// fit or exceeds a limit, on both the encoding and the decoding side.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "IPCMalformedFrames.h"
#include "foundation/ipc/IPCWire.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

// Every heap block of this test program is counted, so that a test can see the most a decode held
// at once, not only what it said it would.
namespace {
std::atomic<size_t> gHeapLive{0};
std::atomic<size_t> gHeapPeak{0};

void* countedAllocation(size_t size) {
    void* block = std::malloc(size ? size : 1);
    if (!block) throw std::bad_alloc();
    size_t live = gHeapLive += ::malloc_usable_size(block);
    size_t peak = gHeapPeak.load();
    while (live > peak && !gHeapPeak.compare_exchange_weak(peak, live)) {
    }
    return block;
}

void countedRelease(void* block) {
    if (!block) return;
    gHeapLive -= ::malloc_usable_size(block);
    std::free(block);
}
}  // namespace

void* operator new(size_t size) { return countedAllocation(size); }
void* operator new[](size_t size) { return countedAllocation(size); }
void operator delete(void* block) noexcept { countedRelease(block); }
void operator delete[](void* block) noexcept { countedRelease(block); }
void operator delete(void* block, size_t) noexcept { countedRelease(block); }
void operator delete[](void* block, size_t) noexcept { countedRelease(block); }

namespace kl::ipc {
namespace {

Value sampleMessage() {
    return Value(Dictionary{
        {"command", Value(uint64_t(6))},
        {"signed", Value(std::numeric_limits<int64_t>::min())},
        {"unsigned", Value(std::numeric_limits<uint64_t>::max())},
        {"small", Value(int64_t(1))},
        {"same small, unsigned", Value(uint64_t(1))},
        {"ratio", Value(-0.25)},
        {"flag", Value(true)},
        {"off", Value(false)},
        {"nothing", Value()},
        {"when", Value(Date{1700000000.5})},
        {"email", Value("ü@example.org")},
        {"empty", Value("")},
        {"authorization", Value(Bytes{0, 1, 2, 255})},
        {"hosts_array", Value(Array{Value(Dictionary{{"uuid", Value("A")}, {"status", Value(int64_t(1))}}),
                                    Value(Array{}), Value(Dictionary{})})},
    });
}

Result<Value> roundTrip(const Value& body, FrameKind kind = FrameKind::Message, uint64_t id = 0) {
    auto frame = encodeFrame(kind, id, body);
    if (!frame) return frame.error();
    auto header = decodeFrameHeader(std::span(*frame).first(kFrameHeaderSize));
    if (!header) return header.error();
    EXPECT_EQ(header->kind, kind);
    EXPECT_EQ(header->requestId, id);
    EXPECT_EQ(header->length, frame->size() - kFrameHeaderSize);
    return decodeFrameBody(std::span(*frame).subspan(kFrameHeaderSize));
}

TEST(IPCWire, RoundTripKeepsEveryTypeExactly) {
    Value message = sampleMessage();
    auto decoded = roundTrip(message, FrameKind::Request, 42);
    ASSERT_TRUE(decoded.ok()) << decoded.error().description();
    EXPECT_EQ(*decoded, message);  // exact: int 1 and uint 1 stay apart
    EXPECT_TRUE(decoded->get("small")->isInt());
    EXPECT_TRUE(decoded->get("same small, unsigned")->isUInt());
    // Key order survives too.
    std::vector<std::string> keys;
    for (const auto& [key, value] : *decoded->asDictionary()) keys.push_back(key);
    EXPECT_EQ(keys.front(), "command");
    EXPECT_EQ(keys.back(), "hosts_array");
}

TEST(IPCWire, FramesFedByteByByteComeOutWhole) {
    auto first = encodeFrame(FrameKind::Request, 1, sampleMessage());
    auto second = encodeFrame(FrameKind::Reply, 1, Value(Dictionary{{"succeeded", Value(true)}}));
    ASSERT_TRUE(first.ok() && second.ok());
    Bytes stream = *first;
    stream.insert(stream.end(), second->begin(), second->end());

    FrameReader reader;
    std::vector<Frame> frames;
    for (uint8_t byte : stream) {
        reader.append(&byte, 1);
        Frame frame;
        std::string error;
        auto status = reader.next(frame, error);
        ASSERT_NE(status, FrameReader::Status::Bad) << error;
        if (status == FrameReader::Status::GotFrame) frames.push_back(std::move(frame));
    }
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].body, sampleMessage());
    EXPECT_EQ(frames[0].wireSize, first->size());
    EXPECT_EQ(frames[1].kind, FrameKind::Reply);
    EXPECT_EQ(frames[1].body.get("succeeded")->asBool(), true);
    EXPECT_EQ(reader.buffered(), 0u);
}

TEST(IPCWire, MalformedFramesAreRefusedWithAReason) {
    for (const auto& bad : test::malformedFrames()) {
        SCOPED_TRACE(bad.name);
        FrameReader reader;
        reader.append(bad.bytes.data(), bad.bytes.size());
        Frame frame;
        std::string error;
        EXPECT_EQ(reader.next(frame, error), FrameReader::Status::Bad);
        EXPECT_NE(error.find(bad.reason), std::string::npos) << error;
    }
}

TEST(IPCWire, LimitsApplyToTheSenderAsWell) {
    Value deep = Value(Dictionary{});
    for (unsigned i = 0; i <= kMaxNestingDepth; ++i) deep = Value(Array{deep});
    struct Case {
        const char* name;
        Value body;
    } cases[] = {
        {"not a dictionary", Value(Array{})},
        {"too deep", Value(Dictionary{{"a", deep}})},
        {"too large", Value(Dictionary{{"a", Value(std::string(kMaxFrameBody, 'x'))}})},
        {"NUL in a key", Value(Dictionary{{std::string("a\0b", 3), Value()}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(encodeFrame(FrameKind::Message, 0, c.body).ok());
    }
    // Exactly at the depth limit is still fine: the innermost dictionary sits at depth 32.
    Value atLimit = Value(Dictionary{});
    for (unsigned i = 1; i < kMaxNestingDepth; ++i) atLimit = Value(Array{atLimit});
    auto decoded = roundTrip(Value(Dictionary{{"a", atLimit}}));
    ASSERT_TRUE(decoded.ok()) << decoded.error().description();
    EXPECT_EQ(*decoded->get("a"), atLimit);
}

// A body whose dictionaries would cost too much to build is refused before it is built; the
// same dictionaries are refused by the encoder, so a well-behaved sender never trips the peer.
TEST(IPCWire, HugeDictionariesAreRefusedOnBothSides) {
    const uint32_t keys = 6000;  // 6000*6000/2 comparisons: over the budget
    Bytes body{10};
    test::putLE(body, keys, 4);
    for (uint32_t i = 0; i < keys; ++i) {
        std::string key = std::to_string(i);
        test::putLE(body, key.size(), 4);
        body.insert(body.end(), key.begin(), key.end());
        body.push_back(0);
    }
    auto decoded = decodeFrameBody(body);
    ASSERT_FALSE(decoded.ok());
    EXPECT_NE(decoded.error().description().find("too many keys"), std::string::npos);

    Dictionary big;
    for (uint32_t i = 0; i < keys; ++i) big.set(std::to_string(i), Value());
    EXPECT_FALSE(encodeFrame(FrameKind::Message, 0, Value(big)).ok());

    Dictionary fine;
    for (uint32_t i = 0; i < 2000; ++i) fine.set(std::to_string(i), Value(int64_t(i)));
    auto ok = roundTrip(Value(fine));
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->asDictionary()->size(), 2000u);
}

// {a: [n nulls]} costs one wire byte per element and a whole Value each once decoded: the count an
// array may have grows with the body, refused past that on both sides, and the size a frame
// reports decoded is what it takes in memory, not its wire size.
TEST(IPCWire, ElementsAreCappedInProportionToTheBody) {
    auto nulls = test::arrayOfNulls;
    size_t decoded = 0;
    Bytes small = nulls(1000);
    ASSERT_TRUE(decodeFrameBody(small, &decoded).ok());
    EXPECT_GE(decoded, 1000 * sizeof(Value));

    Bytes flood = nulls(1 << 20);
    auto refused = decodeFrameBody(flood);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().description().find("elements"), std::string::npos) << refused.error().description();
    EXPECT_FALSE(encodeFrame(FrameKind::Message, 0, Value(Dictionary{{"a", Value(Array(1 << 20))}})).ok());

    // At the cap it still goes through, one more is refused.
    uint32_t atCap = 0;
    while (maxElementsPerContainer(nulls(atCap + 1).size()) >= atCap + 1) ++atCap;
    EXPECT_TRUE(decodeFrameBody(nulls(atCap)).ok());
    EXPECT_FALSE(decodeFrameBody(nulls(atCap + 1)).ok());
}

// The body of {"a": [count dictionaries of `keys` null entries]}: each entry six bytes on the wire,
// a key and a whole Value held, so the array's own slots fit and the dictionaries must be charged.
Bytes dictionariesInAnArray(uint32_t count, uint32_t keys) {
    Bytes array{9};
    test::putLE(array, count, 4);
    for (uint32_t i = 0; i < count; ++i) {
        array.push_back(10);
        test::putLE(array, keys, 4);
        for (uint32_t k = 0; k < keys; ++k) {
            test::putLE(array, 1, 4);
            array.insert(array.end(), {uint8_t('a' + k), 0});
        }
    }
    return test::oneEntry("a", array);
}

Value dictionariesInAnArrayValue(uint32_t count, uint32_t keys) {
    Dictionary dict;
    for (uint32_t k = 0; k < keys; ++k) dict.set(std::string(1, char('a' + k)), Value());
    return Value(Dictionary{{"a", Value(Array(count, Value(dict)))}});
}

// The body of {"p": <text>, "a": [count data items of one byte]}: six bytes sent for each item, a
// Value and a heap block held; the text pays on the wire for the element count.
Bytes smallDataInAnArray(uint32_t count) {
    const uint32_t padding = 2 * count;
    Bytes body{10};
    test::putLE(body, 2, 4);
    test::putLE(body, 1, 4);
    body.insert(body.end(), {'p', 6});
    test::putLE(body, padding, 4);
    body.insert(body.end(), padding, 'x');
    test::putLE(body, 1, 4);
    body.insert(body.end(), {'a', 9});
    test::putLE(body, count, 4);
    for (uint32_t i = 0; i < count; ++i) {
        body.push_back(7);
        test::putLE(body, 1, 4);
        body.push_back(0xAB);
    }
    return body;
}

Value smallDataInAnArrayValue(uint32_t count) {
    return Value(Dictionary{{"p", Value(std::string(2 * count, 'x'))}, {"a", Value(Array(count, Value(Bytes{0xAB})))}});
}

// The body of {"a": [[[...], null...], null...]}: `levels` arrays, each the first element of the one
// before, each announcing `count` elements (the rest nulls). Every level's slots are reserved
// before its first element, the next level, is decoded.
Bytes nestedArrays(unsigned levels, uint32_t count) {
    Bytes body;
    for (unsigned i = 0; i < levels; ++i) {
        body.push_back(9);
        test::putLE(body, count, 4);
    }
    body.insert(body.end(), size_t(levels) * (count - 1) + 1, 0);
    return test::oneEntry("a", body);
}

Value nestedArraysValue(unsigned levels, uint32_t count) {
    Value inner;
    for (unsigned i = 0; i < levels; ++i) {
        Array array(count);
        array[0] = std::move(inner);
        inner = Value(std::move(array));
    }
    return Value(Dictionary{{"a", std::move(inner)}});
}

// Frames within the wire's limits still may not decode to more than kMaxDecodedFrameBytes: refused
// on both sides, before the memory is taken. A body of text up to the wire's limit and bodies just
// under the decoded limit go through; every shape that costs more decoded than sent (nulls,
// dictionaries in an array, small data items, nested arrays) is refused past it.
TEST(IPCWire, WhatAFrameDecodesToIsBounded) {
    struct Case {
        const char* name;
        Bytes body;
        Value value;  // the same shape, for the sending side
        bool fits;
    };
    auto padded = [](uint32_t padding, uint32_t nulls) {
        return Value(Dictionary{{"p", Value(std::string(padding, 'x'))}, {"a", Value(Array(nulls))}});
    };
    std::vector<Case> cases;
    cases.push_back({"text up to the wire's limit", test::paddedNulls(uint32_t(kMaxFrameBody - 64), 0),
                     padded(uint32_t(kMaxFrameBody - 64), 0), true});
    cases.push_back({"nulls just under the decoded limit", test::paddedNulls(2000000, 150000), padded(2000000, 150000), true});
    cases.push_back({"nulls over the decoded limit", test::paddedNulls(2500000, 150000), padded(2500000, 150000), false});
    cases.push_back({"nulls far over it, the count still within the wire's",
                     test::paddedNulls(uint32_t(kMaxFrameBody - 600000), 500000),
                     padded(uint32_t(kMaxFrameBody - 600000), 500000), false});
    cases.push_back({"dictionaries in an array, under the limit", dictionariesInAnArray(5000, 8),
                     dictionariesInAnArrayValue(5000, 8), true});
    cases.push_back({"dictionaries in an array, over the limit", dictionariesInAnArray(30000, 8),
                     dictionariesInAnArrayValue(30000, 8), false});
    // A dictionary built entry by entry holds room for the next power of two of them: nine keys
    // hold sixteen entries' room, seventeen thirty-two. Counted by their entries these would pass
    // at well over the limit.
    cases.push_back({"9-key dictionaries in an array, under the limit", dictionariesInAnArray(5000, 9),
                     dictionariesInAnArrayValue(5000, 9), true});
    cases.push_back({"9-key dictionaries in an array, over the limit", dictionariesInAnArray(10000, 9),
                     dictionariesInAnArrayValue(10000, 9), false});
    cases.push_back({"17-key dictionaries in an array, under the limit", dictionariesInAnArray(2500, 17),
                     dictionariesInAnArrayValue(2500, 17), true});
    cases.push_back({"17-key dictionaries in an array, over the limit", dictionariesInAnArray(5000, 17),
                     dictionariesInAnArrayValue(5000, 17), false});
    cases.push_back({"small data items, under the limit", smallDataInAnArray(50000), smallDataInAnArrayValue(50000), true});
    cases.push_back({"small data items, over the limit", smallDataInAnArray(150000), smallDataInAnArrayValue(150000), false});
    cases.push_back({"nested arrays, under the limit", nestedArrays(8, 20000), nestedArraysValue(8, 20000), true});
    cases.push_back({"nested arrays, over the limit", nestedArrays(32, 26300), nestedArraysValue(32, 26300), false});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_LE(c.body.size(), kMaxFrameBody);
        size_t decoded = 0;
        const size_t before = gHeapLive.load();
        gHeapPeak.store(before);
        auto result = decodeFrameBody(c.body, &decoded);
        // What the decoded value holds on the heap, whatever the decoder counted.
        const size_t held = gHeapPeak.load() - before;
        EXPECT_EQ(result.ok(), c.fits) << (result.ok() ? "" : result.error().description());
        EXPECT_LE(held, kMaxDecodedFrameBytes) << "held " << held << " bytes, counted " << decoded;
        if (c.fits) EXPECT_LE(decoded, kMaxDecodedFrameBytes);
        else EXPECT_NE(result.error().description().find("decodes to more than"), std::string::npos)
            << result.error().description();
        if (result.ok()) {
            EXPECT_EQ(*result, c.value);
        }
        EXPECT_EQ(encodeFrame(FrameKind::Message, 0, c.value).ok(), c.fits);
    }
}

// What a refused frame held before it was refused stays within the limit too: every level of nested
// arrays counts the slots its parents reserved, and what dictionaries reserve is charged up front.
TEST(IPCWire, ARefusedFrameHoldsNoMoreThanTheLimitOnTheWay) {
    struct Case {
        const char* name;
        Bytes body;
    } cases[] = {
        {"nested arrays", nestedArrays(32, 26300)},
        {"nested arrays in a large body", nestedArrays(32, 130000)},
        {"dictionaries in an array", dictionariesInAnArray(30000, 8)},
        {"nulls", test::paddedNulls(2500000, 150000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_LE(c.body.size(), kMaxFrameBody);
        const size_t before = gHeapLive.load();
        gHeapPeak.store(before);
        auto result = decodeFrameBody(c.body);
        const size_t held = gHeapPeak.load() - before;
        ASSERT_FALSE(result.ok());
        EXPECT_NE(result.error().description().find("decodes to more than"), std::string::npos)
            << result.error().description();
        EXPECT_LE(held, kMaxDecodedFrameBytes) << "held " << held << " bytes on the way to the refusal";
    }
}

// A receiver whose messages are small refuses a frame that announces a longer body from its header,
// before reading the body, and one that decodes to more than its limit; what fits goes through.
TEST(IPCWire, AReaderForSmallMessagesRefusesLargerOnes) {
    const size_t limit = 128 << 10;
    struct Case {
        const char* name;
        Bytes frame;
        bool fits;
        const char* reason;
    } cases[] = {
        {"a small request", *encodeFrame(FrameKind::Request, 1, Value(Dictionary{{"command", Value(uint64_t(14))}})), true, ""},
        {"text just under the limit", test::frameAround(test::paddedNulls(uint32_t(limit - 1024), 0)), true, ""},
        {"a body longer than the limit", test::frameAround(test::paddedNulls(uint32_t(limit + 1024), 0)), false,
         "over this receiver's limit"},
        {"nulls decoding past the limit", test::frameAround(test::paddedNulls(40000, 5000)), false, "decodes to more than"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        FrameReader reader;
        reader.limitDecodedSize(limit);
        // The header alone: a body over the limit is refused before any of it is read.
        reader.append(c.frame.data(), kFrameHeaderSize);
        Frame frame;
        std::string error;
        const bool refusedFromHeader = c.frame.size() - kFrameHeaderSize > limit;
        EXPECT_EQ(reader.next(frame, error), refusedFromHeader ? FrameReader::Status::Bad : FrameReader::Status::NeedMore);
        if (!refusedFromHeader) {
            reader.append(c.frame.data() + kFrameHeaderSize, c.frame.size() - kFrameHeaderSize);
            EXPECT_EQ(reader.next(frame, error), c.fits ? FrameReader::Status::GotFrame : FrameReader::Status::Bad);
        }
        if (!c.fits) EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        else EXPECT_LE(frame.decodedSize, limit);
    }
}

}  // namespace
}  // namespace kl::ipc
