// How a stream finds, by their content, the samples it asked its caller to keep, wherever the
// caller's next buffer holds them.

#include "modem/codec/stream_rows.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <vector>

#include "modem/support/pcg64.hpp"

namespace corvane::codec {
namespace {

constexpr size_t kSymbol = 60;

std::vector<float> noise(size_t count, uint64_t seed) {
    Pcg64 rng(seed);
    std::vector<float> out(count);
    for (float& x : out) x = static_cast<float>(rng.standard_normal());
    return out;
}

std::vector<float> part(const std::vector<float>& x, size_t from, size_t to) {
    return {x.begin() + static_cast<std::ptrdiff_t>(from), x.begin() + static_cast<std::ptrdiff_t>(to)};
}

std::optional<size_t> find(const StreamJoint& joint, const std::vector<float>& buffer) {
    return find_kept_rows(joint, buffer.data(), buffer.size(), kSymbol);
}

TEST(FindKeptRows, PlacesTheKeptSamplesWhereverTheCallerPutsThem) {
    // The first buffer holds samples 0 .. 6000 of the audio and the stream asks to keep those from
    // 4000 on; the next buffer brings 3000 more after whatever the caller kept.
    const std::vector<float> audio = noise(20000, 1);
    StreamJoint joint;
    EXPECT_EQ(find(joint, part(audio, 0, 6000)), 0u);  // a stream that has not begun
    remember_kept(joint, audio.data(), 6000, 0, 4000, kSymbol);
    for (size_t margin : {size_t{0}, size_t{1}, size_t{30}, size_t{59}, size_t{4000}}) {
        SCOPED_TRACE(margin);
        EXPECT_EQ(find(joint, part(audio, 4000 - margin, 9000)), margin);
    }
    // A caller whose ring holds the last 5000 samples, whatever it was asked.
    EXPECT_EQ(find(joint, part(audio, 4000, 9000)), 0u);
    // Nothing appended yet: the kept samples alone, or the whole buffer again.
    EXPECT_EQ(find(joint, part(audio, 4000, 6000)), 0u);
    EXPECT_EQ(find(joint, part(audio, 0, 6000)), 4000u);
}

TEST(FindKeptRows, FollowsTheCallersHabitFromCallToCall) {
    // A caller that keeps its whole buffer: each next buffer holds the kept samples at the last
    // resume_sample, however far on the stream has asked it to resume.
    const std::vector<float> audio = noise(40000, 2);
    StreamJoint joint;
    size_t resume = 0;
    for (size_t end = 3000; end <= 30000; end += 3000) {
        const std::vector<float> buffer = part(audio, 0, end);
        const std::optional<size_t> at = find(joint, buffer);
        ASSERT_TRUE(at.has_value()) << end;
        EXPECT_EQ(*at, end == 3000 ? 0 : resume) << end;
        resume = std::min(end, *at + 1000 + end / 10);  // where this call tells it to resume
        remember_kept(joint, buffer.data(), buffer.size(), *at, resume, kSymbol);
    }
    EXPECT_TRUE(joint.keeps_whole);
}

TEST(FindKeptRows, ABufferWithoutTheKeptSamplesDoesNotContinueTheStream) {
    const std::vector<float> audio = noise(20000, 3);
    StreamJoint joint;
    remember_kept(joint, audio.data(), 6000, 0, 4000, kSymbol);
    EXPECT_FALSE(find(joint, noise(9000, 4)).has_value());
    // Too short to hold them, or with their first samples lost.
    EXPECT_FALSE(find(joint, part(audio, 4000, 5999)).has_value());
    EXPECT_FALSE(find(joint, part(audio, 4001, 9000)).has_value());
    // One of the spread samples changed: not the same audio.
    std::vector<float> changed = part(audio, 4000, 9000);
    changed[1000] += 1.0f;  // 1000 = 32 * 2000 / 64, a spread sample
    EXPECT_FALSE(find(joint, changed).has_value());
}

TEST(FindKeptRows, RepeatedSymbolsDoNotPlaceTheSamplesAtALikeOne) {
    // The kept samples begin with a symbol that also comes earlier in the buffer, as a preamble
    // does in every burst: only the place where all of them fit is taken.
    std::vector<float> audio = noise(20000, 5);
    std::copy(audio.begin() + 4000, audio.begin() + 4000 + kSymbol, audio.begin() + 1000);
    StreamJoint joint;
    remember_kept(joint, audio.data(), 6000, 0, 4000, kSymbol);
    EXPECT_EQ(find(joint, part(audio, 0, 9000)), 4000u);
}

TEST(FindKeptRows, InSilenceThePlaceThatBringsAsManyNewSamplesAsLastTimeIsTaken) {
    // Digital silence fits anywhere: the place that leaves about as many new samples as the last
    // buffer brought wins, so a caller that keeps from resume_sample stays where it was.
    const std::vector<float> zeros(20000, 0.0f);
    StreamJoint joint;
    remember_kept(joint, zeros.data(), 6000, 0, 4000, kSymbol);  // 6000 new, 2000 kept
    // The 2000 kept and 6000 new: at 0, where 4000 on would leave only 2000 new.
    EXPECT_EQ(find_kept_rows(joint, zeros.data(), 2000 + 6000, kSymbol), 0u);
    remember_kept(joint, zeros.data(), 8000, 0, 6000, kSymbol);
    // A caller that keeps its whole buffer hands back 8000 and 6000 new: at 6000, not at 0, which
    // would make 12000 of them new.
    EXPECT_EQ(find_kept_rows(joint, zeros.data(), 8000 + 6000, kSymbol), 6000u);
}

}  // namespace
}  // namespace corvane::codec
