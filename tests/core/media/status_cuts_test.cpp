// The parts a status video goes up in, for its whole length and for a picked range, and the m:ss of lengths.
#include "core/media/status_video.h"

#include <gtest/gtest.h>

namespace {

using status_video::Cut;

// Up to 60'500 ms the video stays one default Cut. At 60'501 it is cut at 60'000 and the short
// tail is dropped, while at 61'000 the last second becomes a part of its own.
TEST(StatusCuts, LongVideosGoUpInMinutePartsOfAtMostTen) {
    struct Case {
        std::optional<qint64> length;
        QList<Cut> parts;
    };
    const Case cases[] = {
        {std::nullopt, {Cut{}}},
        {60'500, {Cut{}}},
        {60'501, {Cut{0, 60'000}}},
        {61'000, {Cut{0, 60'000}, Cut{60'000, 61'000}}},
        {150'000, {Cut{0, 60'000}, Cut{60'000, 120'000}, Cut{120'000, 150'000}}},
    };
    for (const Case& c : cases) EXPECT_EQ(status_video::statusCuts(c.length), c.parts) << c.length.value_or(-1);
    // Both lengths pass ten minutes, so the tenth part ends at 600'000 and the rest is left out:
    // 700'000 loses its last 100'000 ms.
    for (qint64 length : {700'000LL, 3'600'000LL}) {
        const QList<Cut> parts = status_video::statusCuts(length);
        ASSERT_EQ(parts.size(), 10);
        EXPECT_EQ(parts.back(), (Cut{540'000, 600'000}));
    }
}

TEST(StatusCuts, APickedRangeIsCutInVideoOffsets) {
    EXPECT_EQ(status_video::statusCutsFor(90'000, 10'000, 40'000), (QList<Cut>{Cut{10'000, 40'000}}));
    // Parts are counted from the picked start, not from the video's whole minutes: 20'000 + 60'000
    // = 80'000, then 140'000, and 10'000 ms remain.
    EXPECT_EQ(status_video::statusCutsFor(200'000, 20'000, 150'000),
              (QList<Cut>{Cut{20'000, 80'000}, Cut{80'000, 140'000}, Cut{140'000, 150'000}}));
    EXPECT_EQ(status_video::statusCutsFor(90'000, 30'000, std::nullopt), (QList<Cut>{Cut{30'000, 90'000}}));
    EXPECT_EQ(status_video::statusCutsFor(90'000, std::nullopt, std::nullopt), (QList<Cut>{Cut{0, 60'000}, Cut{60'000, 90'000}}));
    EXPECT_EQ(status_video::statusCutsFor(90'000, 50'000, 40'000), status_video::statusCuts(90'000)) << "an empty range";
    EXPECT_EQ(status_video::statusCutsFor(std::nullopt, 5'000, std::nullopt), (QList<Cut>{Cut{}})) << "no end known";
}

TEST(StatusCuts, LengthsRoundToTheNearestSecond) {
    // Rounding comes before the split into minutes, so 59'500 becomes 60 s and reads 1:00, not
    // 0:60.
    EXPECT_EQ(status_video::clipLength(59'499), "0:59");
    EXPECT_EQ(status_video::clipLength(59'500), "1:00");
    EXPECT_EQ(status_video::clipLength(61'500), "1:02");
    EXPECT_EQ(status_video::clipLength(0), "0:00");
    EXPECT_EQ(status_video::clipLength(600'000), "10:00");
}

}  // namespace
