// The store's record map against a plain ordered map, through long runs of random writes.
#include <gtest/gtest.h>

#include <QRandomGenerator>
#include <algorithm>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "core/store/record_map.h"

namespace {

using docdb::Key;
using docdb::RecordMap;

// Keys of both kinds, texts beyond ASCII among them (which sort by UTF-16 units, not bytes), and integers
// both small and beyond what an entry holds itself.
Key randomKey(QRandomGenerator& random) {
    const quint32 n = random.bounded(3000u);
    switch (n % 4) {
    case 0: return n % 3 ? Key(qint64(n) - 1500) : Key((qint64(n) - 1500) << 28);
    case 1: return Key("m" + std::to_string(n));
    case 2: return Key(std::string(n % 7 == 0 ? "" : "\xef\xbf\xbd-") + std::to_string(n));
    default: return Key("\xf0\x9f\x98\x80" + std::to_string(n));
    }
}

// Mostly small values, now and then one larger than a block's share (which gets a block of its own).
std::string randomValue(QRandomGenerator& random, int round) {
    const quint32 kind = random.bounded(100u);
    const size_t size = kind < 2 ? 70'000 + random.bounded(5000u) : kind < 10 ? 2'000 : 1 + random.bounded(200u);
    std::string value(size, char('a' + round % 26));
    value += std::to_string(round);
    return value;
}

void expectSame(const RecordMap& map, const std::map<Key, std::string>& expected) {
    ASSERT_EQ(map.size(), expected.size());
    auto it = expected.begin();
    bool same = true;
    map.forEach([&](const RecordMap::Entry& entry) {
        if (it == expected.end() || !(map.keyOf(entry) == it->first) || map.valueOf(entry) != it->second) same = false;
        if (it != expected.end()) ++it;
    });
    EXPECT_TRUE(same) << "the map's records, in order, differ from the reference";
}

}  // namespace

// Integers at the edges of what an entry holds itself, and far beyond, come back whole and in order,
// before every text, also after the map copied its records anew.
TEST(RecordMapTest, IntegerKeysOfEverySizeKeepTheirValuesAndOrder) {
    const qint64 edge = qint64(1) << 29;
    const std::vector<Key> edges{Key(std::numeric_limits<qint64>::min()), Key(-edge - 1), Key(-edge), Key(-1),
                                 Key(0), Key(edge - 1), Key(edge), Key(std::numeric_limits<qint64>::max()),
                                 Key(std::string()), Key("0")};
    RecordMap map;
    std::map<Key, std::string> expected;
    auto put = [&](const Key& key) {
        const std::string value = "value of " + key.toString().toStdString();
        map.put(key, value);
        expected.insert_or_assign(key, value);
    };
    for (auto key = edges.rbegin(); key != edges.rend(); ++key) put(*key);
    // A value replaced between every two records leaves dead bytes in every block, until they pass what is
    // live and the map copies its records into new blocks.
    for (int i = 1; i <= 300; ++i) {
        put(Key(qint64(i) << 32));
        put(Key(-qint64(i) * 1000));
        map.put(Key("zz"), std::string(300, char('a' + i % 26)));
    }
    ASSERT_TRUE(map.erase(Key("zz")));
    expectSame(map, expected);
    for (const Key& key : edges) EXPECT_EQ(map.find(key), expected.at(key));
    for (const qint64 absent : {edge + 1, -edge + 1, std::numeric_limits<qint64>::max() - 1, (qint64(1) << 33) + 1})
        EXPECT_FALSE(map.find(Key(absent))) << absent;
}

TEST(RecordMapTest, AgreesWithAnOrderedMapThroughRandomWrites) {
    QRandomGenerator random(20261220);
    RecordMap map;
    std::map<Key, std::string> expected;
    // Bulk reading in key order first, as an opening does.
    for (int i = 0; i < 2000; ++i) {
        const Key key("a" + std::to_string(100000 + i));
        const std::string value = randomValue(random, i);
        map.append(key, value);
        expected.emplace(key, value);
    }
    for (int round = 0; round < 60'000; ++round) {
        const Key key = randomKey(random);
        const quint32 what = random.bounded(10u);
        if (what < 6) {
            const std::string value = randomValue(random, round);
            map.put(key, value);
            expected.insert_or_assign(key, value);
        } else if (what < 9) {
            ASSERT_EQ(map.erase(key), expected.erase(key) == 1) << round;
        } else if (const auto held = expected.find(key); held != expected.end()) {
            // A value put again from where the map holds it.
            const std::string_view own = *map.find(key);
            map.put(key, own);
        }
        const auto found = map.find(key);
        const auto want = expected.find(key);
        ASSERT_EQ(found.has_value(), want != expected.end()) << round;
        if (found) {
            ASSERT_EQ(*found, want->second) << round;
        }
        if (round % 5000 == 0) expectSame(map, expected);
    }
    expectSame(map, expected);
    // Emptied, it holds nothing and takes records again.
    for (const auto& [key, value] : expected) ASSERT_TRUE(map.erase(key));
    EXPECT_TRUE(map.empty());
    EXPECT_FALSE(map.find(Key(1)));
    map.put(Key(1), "one");
    EXPECT_EQ(map.find(Key(1)), std::string_view("one"));
}

// A reading that holds lines in the file's order, keys coming again and again: places sorted by their
// keys, the last line of each key adopted and every other let go, give the records an ordered map keeps,
// and the map takes writes after it as any other.
TEST(RecordMapTest, HeldPlacesSortedAndAdoptedAgreeWithAnOrderedMap) {
    QRandomGenerator random(20261228);
    RecordMap map;
    std::map<Key, std::string> expected;
    struct Line {
        RecordMap::Entry held;
        bool deleted;
    };
    std::vector<Line> lines;
    for (int i = 0; i < 20'000; ++i) {
        const Key key = randomKey(random);
        const bool deleted = random.bounded(8u) == 0;
        const std::string value = deleted ? std::string() : randomValue(random, i);
        lines.push_back({map.hold(key, value), deleted});
        if (deleted) {
            expected.erase(key);
        } else {
            expected.insert_or_assign(key, value);
        }
    }
    std::vector<size_t> order(lines.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return map.compare(lines[a].held, lines[b].held) < 0; });
    std::vector<RecordMap::Entry> kept;
    for (size_t i = 0; i < order.size(); ++i) {
        const Line& line = lines[order[i]];
        const bool last = i + 1 == order.size() || map.compare(line.held, lines[order[i + 1]].held) != 0;
        if (last && !line.deleted) {
            kept.push_back(line.held);
        } else {
            map.drop(line.held);
        }
    }
    map.adopt(kept);
    expectSame(map, expected);
    for (const auto& [key, value] : expected) ASSERT_EQ(map.find(key), value);

    for (int round = 0; round < 5'000; ++round) {
        const Key key = randomKey(random);
        if (random.bounded(3u) == 0) {
            ASSERT_EQ(map.erase(key), expected.erase(key) == 1) << round;
        } else {
            const std::string value = randomValue(random, round);
            map.put(key, value);
            expected.insert_or_assign(key, value);
        }
    }
    expectSame(map, expected);
}
