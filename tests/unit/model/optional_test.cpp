/*
 * Checks the optional holder and its JSON form for byte-array session ids, integer packet ids and
 * lists that may themselves be absent. The tests build holders, encode them with MarshalJSON, and
 * decode with UnmarshalJSON, mostly over a holder that is already filled so that leftovers and
 * failed decodes show. The distinction kept throughout is between a holder with nothing in it and
 * a set holder whose content is zero, empty or absent.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ovcore/internal/model/packet.hpp"
#include "ovcore/internal/optional/optional.hpp"
#include "support/throwing_panic.hpp"

using ovcore::model::PacketID;
using ovcore::model::SessionID;
using ovcore::optional::Some;
using ovcore::optional::Value;
// A list of packet ids that can also be absent.
using IDList = std::optional<std::vector<PacketID>>;

TEST(Optional, EmptyHolder) {
  Value<SessionID> v;
  EXPECT_TRUE(v.IsNone());
  EXPECT_EQ(v.MarshalJSON(), "null");
  // Unwrap on an empty holder must panic with exactly this text rather than hand out a default
  // value.
  EXPECT_EQ(testsupport::PanicMessage([&] { (void)v.Unwrap(); }), "is none");
}

TEST(Optional, HeldValuesAndTheirJSON) {
  const SessionID sid{1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(Some(sid).MarshalJSON(), "[1,2,3,4,5,6,7,8]");
  EXPECT_EQ(Some(sid).Unwrap(), sid);
  EXPECT_FALSE(Some(SessionID{}).IsNone());
  EXPECT_EQ(Some(SessionID{}).MarshalJSON(), "[0,0,0,0,0,0,0,0]");
  EXPECT_EQ(Some(PacketID{0}).MarshalJSON(), "0");
  EXPECT_EQ(Some(PacketID{4294967295u}).MarshalJSON(), "4294967295");
  EXPECT_EQ(Some(std::vector<PacketID>{1, 2}).MarshalJSON(), "[1,2]");
  // A set holder around an absent list also prints null, so the JSON alone cannot tell it from an
  // empty holder; IsNone, checked next, still can.
  EXPECT_EQ(Some(IDList{}).MarshalJSON(), "null");
  EXPECT_FALSE(Some(IDList{}).IsNone());
  EXPECT_EQ(Some(IDList{std::vector<PacketID>{}}).MarshalJSON(), "[]");
}

TEST(Optional, CopiesAreIndependent) {
  auto a = Some(std::vector<PacketID>{1});
  auto b = a;
  b = Some(std::vector<PacketID>{2});
  EXPECT_EQ(a.Unwrap(), std::vector<PacketID>{1});
  EXPECT_EQ(b.Unwrap(), std::vector<PacketID>{2});
}

// Decoding: "null" exactly empties; anything else decodes into a fresh value.
TEST(Optional, UnmarshalSessionID) {
  struct Case {
    std::string text;
    bool ok;
    std::optional<SessionID> want;  // nullopt: empty holder
  };
  // No byte is zero, so anything left over from the old value would show: "[1,2]" must give
  // {1,2,0,0,0,0,0,0}, not {1,2,9,9,9,9,9,9}.
  const SessionID previous{9, 9, 9, 9, 9, 9, 9, 9};
  // The leading space in " null" misses the exact match, so the text goes through the ordinary
  // decoder and yields a set, all-zero id.
  const Case cases[] = {
      {"null", true, std::nullopt},
      {" null", true, SessionID{}},
      {"[1,2,3,4,5,6,7,8]", true, SessionID{1, 2, 3, 4, 5, 6, 7, 8}},
      {"[1,2]", true, SessionID{1, 2}},  // shorter array: the rest stays zero
      {"[1,2,3,4,5,6,7,8,9]", true, SessionID{1, 2, 3, 4, 5, 6, 7, 8}},
      {"[256,0,0,0,0,0,0,0]", false, previous},  // out of range for a byte
      {"[-1]", false, previous},
      {"\"abc\"", false, previous},
      {"[1,2", false, previous},
      {"", false, previous},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = Some(previous);
    auto st = v.UnmarshalJSON(c.text);
    EXPECT_EQ(bool(st), c.ok);
    if (!c.ok) {
      EXPECT_FALSE(st.error().Text().empty());
    }
    // For failing cases want is the previous id, so this and the next check also prove that an
    // error leaves the holder untouched.
    ASSERT_EQ(v.IsNone(), !c.want.has_value());
    if (c.want) {
      EXPECT_EQ(v.Unwrap(), *c.want);
    }
  }
}

TEST(Optional, UnmarshalPacketIDAndLists) {
  {
    Value<PacketID> v;
    ASSERT_TRUE(v.UnmarshalJSON("42"));
    EXPECT_EQ(v.Unwrap(), 42u);
    ASSERT_TRUE(v.UnmarshalJSON(" null"));
    EXPECT_EQ(v.Unwrap(), 0u);
    // 4294967296 is 2^32, one past the largest packet id. The 0 from the decode above must survive
    // each failure.
    for (const char* bad : {"-1", "4294967296", "1.5", "true"}) {
      EXPECT_FALSE(v.UnmarshalJSON(bad)) << bad;
      EXPECT_EQ(v.Unwrap(), 0u) << bad;
    }
  }
  {
    // An absent list encodes as null and comes back as an empty holder; an
    // empty list encodes as [] and comes back as a set holder.
    Value<IDList> absent = Some(IDList{});
    Value<IDList> back = Some(IDList{std::vector<PacketID>{7}});
    ASSERT_TRUE(back.UnmarshalJSON(absent.MarshalJSON()));
    EXPECT_TRUE(back.IsNone());

    Value<IDList> empty = Some(IDList{std::vector<PacketID>{}});
    ASSERT_TRUE(back.UnmarshalJSON(empty.MarshalJSON()));
    ASSERT_FALSE(back.IsNone());
    ASSERT_TRUE(back.Unwrap().has_value());
    EXPECT_TRUE(back.Unwrap()->empty());

    ASSERT_TRUE(back.UnmarshalJSON(" null"));
    ASSERT_FALSE(back.IsNone());
    EXPECT_FALSE(back.Unwrap().has_value());

    ASSERT_TRUE(back.UnmarshalJSON("[3,4]"));
    EXPECT_EQ(back.Unwrap(), (IDList{std::vector<PacketID>{3, 4}}));
    // The first element is valid and the second is not; the old list {3,4} must stay, with no
    // partly decoded {3} in its place.
    EXPECT_FALSE(back.UnmarshalJSON("[3,\"x\"]"));
    EXPECT_EQ(back.Unwrap(), (IDList{std::vector<PacketID>{3, 4}}));
  }
}
