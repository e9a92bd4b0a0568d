/*
 * Checks the three-byte block header written and read back, the payload length it bounds, and the
 * copy keys that tell the copies of one block apart.
 */
#include "modem/codec/block_frame.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "modem/fec/interleaver.hpp"

namespace corvane::codec {
namespace {

TEST(BlockHeader, WrittenAndReadBack) {
    std::vector<uint8_t> data(10, 0xEE);
    // Byte 0 takes the first argument and bytes 1 and 2 hold the index high byte first; byte 3
    // keeps its 0xEE fill, so the header ends there.
    write_block_header(data, 7, 0x1234);
    EXPECT_EQ(data[0], 7);
    EXPECT_EQ(data[1], 0x12);
    EXPECT_EQ(data[2], 0x34);
    EXPECT_EQ(data[3], 0xEE);
    EXPECT_EQ(block_index_of(data), 0x1234);
}

TEST(BlockPayload, LengthByteBoundedByTheData) {
    struct Case {
        std::vector<uint8_t> data;
        std::vector<uint8_t> payload;
    };
    // Its length byte claims 200 but only 13 bytes follow the header, so the payload is those 13.
    std::vector<uint8_t> short_block = {200, 0, 4};
    for (uint8_t i = 0; i < 13; ++i) short_block.push_back(static_cast<uint8_t>('a' + i));
    // Byte 0 is the length, read after the three header bytes and clamped to what is there:
    // {2,0,1,7,8,9} gives {7,8}, and a bare header gives nothing.
    const std::vector<Case> cases = {
        {short_block, std::vector<uint8_t>(short_block.begin() + 3, short_block.end())},
        {{0, 0, 1, 9, 9, 9}, {}},
        {{2, 0, 1, 7, 8, 9}, {7, 8}},
        {{3, 0, 0, 7, 8, 9}, {7, 8, 9}},
        {{5, 1, 2}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(block_payload(c.data), c.payload);
}

TEST(CopyKeys, EachCopyOfABlockFindsItsOwnKey) {
    const size_t keys = fec::permutation_count();
    for (int32_t repeats : {0, 1, 2, 3, 8}) {
        const CopyKeys schedule(repeats);
        ASSERT_EQ(schedule.count(), keys);
        for (int64_t block : {0, 1, 7, 65535}) {
            // Copy 0 of a block always uses the block modulo the key count; with 0 repeats this
            // still holds though the copy loop never runs.
            EXPECT_EQ(schedule.key(block, 0), static_cast<uint32_t>(block % static_cast<int64_t>(keys)));
            for (int64_t copy = 0; copy < repeats; ++copy) {
                const uint32_t key = schedule.key(block, copy);
                EXPECT_EQ(key, copy_key(block, copy, repeats));
                EXPECT_EQ(schedule.copy_of(block, key), copy) << repeats << " repeats, block " << block;
            }
        }
    }
    // No copies, no copy to find; a key none of the block's copies uses names none.
    EXPECT_EQ(CopyKeys(0).copy_of(3, 3), std::nullopt);
    EXPECT_EQ(CopyKeys(1).copy_of(3, 4), std::nullopt);
}

}  // namespace
}  // namespace corvane::codec
