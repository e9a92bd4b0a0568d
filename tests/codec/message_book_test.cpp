// The block bookkeeping of a message: pending until all copies are in or read, finalised, held back
// in a stream while a lower block is pending, emitted once, and a message's end.

#include "modem/codec/message_book.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "modem/codec/decoder_state.hpp"

namespace corvane::codec {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(MessageBook, BlockIsFinalisedWhenAllItsCopiesAreAcceptedOrRead) {
    DecoderState state;
    MessageBook book(state, false, 2);
    book.take_copy(0, {'a'});
    EXPECT_EQ(state.pending.count(0), 1u);
    EXPECT_EQ(state.copies_seen.at(0), 1);
    book.take_copy(0, {'x'});  // a later copy keeps the first payload
    EXPECT_TRUE(state.pending.empty());
    EXPECT_TRUE(state.copies_seen.empty());
    book.take_copy(1, {'b'});
    book.complete_through(1);  // its other copy was read and failed
    EXPECT_TRUE(state.pending.empty());
    book.end_call();
    EXPECT_EQ(book.output(), (Bytes{'a', 'b'}));
    EXPECT_EQ(state.emitted, (std::set<int>{0, 1}));
}

TEST(MessageBook, StreamHoldsBlocksAboveOnePendingAndEmitsThemInOrder) {
    DecoderState state;
    {
        MessageBook book(state, true, 2);
        book.take_copy(3, {'3'});   // waits for its second copy
        book.take_combined(4, {'4'});
        book.take_copy(2, {'2'});
        book.take_copy(2, {'2'});
        book.end_call();
        EXPECT_EQ(book.output(), (Bytes{'2'}));
        EXPECT_EQ(state.held.count(4), 1u);
        EXPECT_EQ(state.pending.count(3), 1u);
    }
    {
        MessageBook book(state, true, 2);
        book.complete_through(3);
        book.end_call();
        EXPECT_EQ(book.output(), (Bytes{'3', '4'}));
        EXPECT_TRUE(state.held.empty());
    }
}

TEST(MessageBook, EmittedBlocksAreNotTakenAgainUntilTheMessageEnds) {
    DecoderState state;
    MessageBook book(state, false, 1);
    book.take_copy(0, {'a'});
    book.end_call();
    book.take_copy(0, {'z'});
    book.take_combined(0, {'z'});
    book.end_call();
    EXPECT_EQ(book.output(), (Bytes{'a'}));
    // Another message may use the same indices: its pending blocks go out with the old message.
    book.take_copy(1, {'b'});
    book.end_message();
    EXPECT_TRUE(state.emitted.empty());
    book.take_copy(0, {'A'});
    book.end_call();
    EXPECT_EQ(book.output(), (Bytes{'a', 'b', 'A'}));
}

// What a stream still holds at its end: the held and pending blocks, ascending, a held payload
// before a pending one of the same index, none already emitted.
TEST(MessageBook, DrainTakesHeldAndPendingBlocksAscendingAndSkipsEmittedOnes) {
    DecoderState state;
    state.held = {{7, {'H'}}, {9, {'9'}}};
    state.pending = {{7, {'P'}}, {2, {'2'}}, {5, {'5'}}};
    state.copies_seen = {{7, 1}, {2, 1}, {5, 1}};
    state.emitted = {5};
    EXPECT_EQ(MessageBook::drain(state), (Bytes{'2', 'H', '9'}));
    EXPECT_TRUE(state.held.empty());
    EXPECT_TRUE(state.pending.empty());
    EXPECT_TRUE(state.copies_seen.empty());
    EXPECT_EQ(state.emitted, (std::set<int>{2, 5, 7, 9}));
    EXPECT_TRUE(MessageBook::drain(state).empty());
}

}  // namespace
}  // namespace corvane::codec
