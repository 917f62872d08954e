/*
 * Tests for the JSON record layer: strict decoding of objects and of top-level lists, the
 * duplicate-name scan, lenient decoding and encoding. Each test declares records through a
 * JsonFields table (Inner nested in Outer, Free with one raw member, Lenient), passes text through
 * DecodeStrict, DecodeStrictArray, DecodeLenient or Encode, and compares the decoded members or
 * the exact error text. The table-driven decode loops use a fresh record for each case, so no case
 * sees another's values. The round-trip test links both directions: encode, decode strictly, then
 * encode again to the same text.
 */
#include "json/json.h"

#include <gtest/gtest.h>

#include <string>

namespace orvanta::json {
namespace {

// A nested record. n is kOmitEmpty, so an Inner with N == 0 encodes as just {"a":...}.
struct Inner {
  std::string A;
  int64_t N = 0;
  static constexpr auto JsonFields() { return Fields(Field<&Inner::A>("a"), Field<&Inner::N>("n", kOmitEmpty)); }
};

// One member of each supported kind. Every field except t and in is kOmitEmpty, and a record's
// Empty is always false, so a default Outer encodes as {"t":"","in":{"a":""}}.
struct Outer {
  std::string T;
  Bytes Sid;
  // Strict decoding keeps the value's exact bytes, white space included. It stays empty when the
  // member is absent.
  RawValue D;
  Inner In;
  std::vector<Inner> List;
  // Keeps absent or null (nullopt) apart from [] (a set, empty list).
  std::optional<std::vector<int64_t>> Pts;
  std::optional<std::string> Opt;
  bool On = false;
  // Narrow integer types for the range checks: 65535 fits Small, but 65536, -1 and -0 do not;
  // 2147483648 is one past Signed's maximum.
  uint16_t Small = 0;
  int32_t Signed = 0;
  double F = 0;
  static constexpr auto JsonFields() {
    return Fields(Field<&Outer::T>("t"), Field<&Outer::Sid>("sid", kOmitEmpty), Field<&Outer::D>("d", kOmitEmpty),
                  Field<&Outer::In>("in"), Field<&Outer::List>("list", kOmitEmpty),
                  Field<&Outer::Pts>("pts", kOmitEmpty), Field<&Outer::Opt>("opt", kOmitEmpty),
                  Field<&Outer::On>("on", kOmitEmpty), Field<&Outer::Small>("small", kOmitEmpty),
                  Field<&Outer::Signed>("signed", kOmitEmpty), Field<&Outer::F>("f", kOmitEmpty));
  }
};

// Its only field takes any value as raw text. The refusal cases therefore test the scan, the
// syntax and the required names without type errors. Names other than "x" are still refused as
// unknown, but only after the scan has passed.
struct Free {
  RawValue X;
  static constexpr auto JsonFields() { return Fields(Field<&Free::X>("x")); }
};

// Example: Nest(3, false) gives {"x":{"x":{"x":1}}} and Nest(3, true) gives {"x":[[1]]}, each with
// three containers.
std::string Nest(int containers, bool lists) {
  // A top-level object with `containers - 1` further containers inside.
  std::string s = "{\"x\":";
  for (int i = 1; i < containers; ++i) s += lists ? "[" : "{\"x\":";
  s += "1";
  for (int i = 1; i < containers; ++i) s += lists ? "]" : "}";
  return s + "}";
}

// 32 containers pass and 33 fail, whether they nest as objects or as lists. Byte offsets count
// from 0: "   " runs out at byte 3.
TEST(DecodeStrict, Refusals) {
  struct Case {
    std::string text;
    std::vector<std::string_view> required;
    std::string want;  // error text; a trailing '*' matches any rest
  } cases[] = {
      {R"({"x":1,"x":2})", {}, R"(dubbele sleutel "x")"},
      {R"({"x":{"a":1,"a":2}})", {}, R"(dubbele sleutel "a")"},
      {R"({"x":[{"b":1},{"a":1,"a":2}]})", {}, R"(dubbele sleutel "a")"},
      {R"({"a":1,"\u0061":2})", {}, R"(dubbele sleutel "a")"},
      {R"({"x":[{"a":1,"b":[{"a":2}]},{"a":1}]})", {}, ""},
      {Nest(32, false), {}, ""},
      {Nest(33, false), {}, "JSON te diep genest"},
      {Nest(32, true), {}, ""},
      {Nest(33, true), {}, "JSON te diep genest"},
      {"[1]", {}, "verwacht een JSON-object"},
      {R"("text")", {}, "verwacht een JSON-object"},
      {"12", {}, "verwacht een JSON-object"},
      {"null", {}, "verwacht een JSON-object"},
      {"", {}, "ongeldige JSON: onverwacht einde van de invoer op byte 0"},
      {"   ", {}, "ongeldige JSON: onverwacht einde van de invoer op byte 3"},
      {"\"unterminated", {}, "ongeldige JSON: onverwacht einde van de invoer*"},
      {"{\"x\":\"\xff\"}", {}, "geen geldige UTF-8"},
      {"{\"x\":1,\"x\":2,\"\xc0\"}", {}, "geen geldige UTF-8"},
      {R"({"T":1,"d":2})", {"t", "d"}, R"(verplicht veld "t" ontbreekt)"},
      {R"({"t":1,"d":2,"T":3})", {"t", "d"}, "ongeldige JSON: onbekend veld \"t\"*"},
      {R"({"x":null})", {"x"}, ""},
      {R"({"x":1} )", {}, ""},
      {"{\"x\":1}\r\n\t", {}, ""},
      {R"({"x":1} x)", {}, "ongeldige JSON: onverwachte tekst na de JSON-waarde op byte 8"},
      {R"({"x":1}{})", {}, "ongeldige JSON: onverwachte tekst na de JSON-waarde op byte 7"},
      {R"({"x":1} x)", {"y"}, R"(verplicht veld "y" ontbreekt)"},  // required names come before trailing data
      {R"({"x":1,})", {}, "ongeldige JSON: onverwacht teken '}' op byte 7"},
      {R"({1:2})", {}, "ongeldige JSON-sleutel"},
      {R"({"x":})", {}, "ongeldige JSON"},
      {R"({"x" 1})", {}, "ongeldige JSON: onverwacht teken '1' op byte 5"},
      {R"({"x":1,"x"})", {}, R"(dubbele sleutel "x")"},  // the scan reads the name before its colon
      {R"({"x":[1,]})", {}, "ongeldige JSON: onverwacht teken ']' op byte 8"},
      {R"({"x":01})", {}, "ongeldige JSON: onverwacht teken '1' op byte 6"},
      {R"({"x":tru})", {}, "ongeldige JSON: ongeldig woord op byte 5"},
      {R"({"x":"a\qb"})", {}, "ongeldige JSON: ongeldige escape in string op byte 7"},
      {"{\"x\":\"a\tb\"}", {}, "ongeldige JSON: stuurteken in string op byte 7"},
  };
  // Each case gets a new Free, so a value left by an earlier case cannot hide an error.
  for (const Case& c : cases) {
    Free f;
    // required is a vector here, so it is passed as a span rather than through the
    // initializer_list overload.
    Error err = DecodeStrict(c.text, f, std::span<const std::string_view>(c.required));
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.text << " -> " << err.text();
    } else if (c.want.back() == '*') {
      // Compares only the text before the '*'. An error shorter than that prefix still fails the
      // comparison.
      EXPECT_EQ(err.text().substr(0, c.want.size() - 1), c.want.substr(0, c.want.size() - 1)) << c.text;
    } else {
      EXPECT_EQ(err.text(), c.want) << c.text;
    }
  }
}

// Type errors found while decoding into Outer's fields. The offset points at the start of the bad
// value: in {"t":1} the 1 is byte 5. Name matching is exact, so "In" is unknown.
TEST(DecodeStrict, TypedRefusals) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {R"({"t":1})", "ongeldige JSON: verwacht een string op byte 5"},
      {R"({"in":{"a":"x","z":1}})", "ongeldige JSON: onbekend veld \"z\" op byte 15"},
      {R"({"In":{}})", "ongeldige JSON: onbekend veld \"In\" op byte 1"},
      {R"({"on":1})", "ongeldige JSON: verwacht true of false op byte 6"},
      {R"({"on":"true"})", "ongeldige JSON: verwacht true of false op byte 6"},
      {R"({"small":65536})", "ongeldige JSON: getal 65536 valt buiten het bereik op byte 9"},
      {R"({"small":-1})", "ongeldige JSON: getal -1 valt buiten het bereik op byte 9"},
      {R"({"small":-0})", "ongeldige JSON: getal -0 valt buiten het bereik op byte 9"},
      {R"({"signed":2147483648})", "ongeldige JSON: getal 2147483648 valt buiten het bereik op byte 10"},
      {R"({"signed":1.0})", "ongeldige JSON: getal 1.0 is geen geheel getal op byte 10"},
      {R"({"signed":1e2})", "ongeldige JSON: getal 1e2 is geen geheel getal op byte 10"},
      {R"({"in":{"n":99999999999999999999}})", "ongeldige JSON: getal 99999999999999999999 valt buiten het bereik op byte 11"},
      {R"({"f":1e999})", "ongeldige JSON: getal 1e999 valt buiten het bereik op byte 5"},
      // 1e400 written with a negative exponent is still too large.
      {R"({"f":1)" + std::string(500, '0') + R"(e-100})",
       "ongeldige JSON: getal 1" + std::string(500, '0') + "e-100 valt buiten het bereik op byte 5"},
      {R"({"f":-0.001e312})", "ongeldige JSON: getal -0.001e312 valt buiten het bereik op byte 5"},
      {R"({"f":"1"})", "ongeldige JSON: verwacht een getal op byte 5"},
      {R"({"sid":5})", "ongeldige JSON: binair veld is geen string"},
      {R"({"sid":{}})", "ongeldige JSON: binair veld is geen string"},
      {R"({"sid":"AB"})", "ongeldige JSON: binair veld is geen geldige base64url zonder opvulling"},
      {R"({"sid":"AA=="})", "ongeldige JSON: binair veld is geen geldige base64url zonder opvulling"},
      {R"({"list":{}})", "ongeldige JSON: verwacht een JSON-lijst op byte 8"},
      {R"({"in":[]})", "ongeldige JSON: verwacht een JSON-object op byte 6"},
      {R"({"pts":[1,"2"]})", "ongeldige JSON: verwacht een geheel getal op byte 10"},
  };
  // No required names: the initializer_list overload with its empty default.
  for (const Case& c : cases) {
    Outer o;
    EXPECT_EQ(DecodeStrict(c.text, o).text(), c.want) << c.text;
  }
}

TEST(DecodeStrict, ScanErrorsAndRequiredNamesComeFirst) {
  // A type error early in the text does not hide a later duplicate, a later nesting
  // error or a missing required member.
  std::string deep = R"({"t":1,"d":)" + std::string(32, '[') + std::string(32, ']') + "}";
  // raw_ok holds 31 lists inside the top object, 32 containers in all, which is the limit. deep
  // holds 32 lists, 33 containers in all, and fails on depth even though "t":1 is also a type
  // error.
  std::string raw_ok = R"({"t":"x","d":)" + std::string(31, '[') + std::string(31, ']') + "}";
  struct Case {
    std::string text;
    std::vector<std::string_view> required;
    std::string want;
  } cases[] = {
      {R"({"t":1,"sid":"AA","t":"x"})", {}, R"(dubbele sleutel "t")"},
      {R"({"t":1,"d":{"a":1,"a":2}})", {}, R"(dubbele sleutel "a")"},
      {R"({"x":1,"x":2})", {}, R"(dubbele sleutel "x")"},
      {deep, {}, "JSON te diep genest"},
      {raw_ok, {}, ""},
      {R"({"t":1})", {"t", "d"}, R"(verplicht veld "d" ontbreekt)"},
      {R"({"t":"x","in":{"a":"y","a":"z"}})", {}, R"(dubbele sleutel "a")"},
      {R"({"t":"x","list":[{"a":"1"},{"n":1,"n":2}]})", {}, R"(dubbele sleutel "n")"},
      {R"({"t":"x"} {)", {"d"}, R"(verplicht veld "d" ontbreekt)"},
  };
  // The expected text is the scan's or the required-name check's error, not the type error that
  // comes earlier in the text.
  for (const Case& c : cases) {
    Outer o;
    EXPECT_EQ(DecodeStrict(c.text, o, std::span<const std::string_view>(c.required)).text(), c.want) << c.text;
  }
}

TEST(DecodeStrict, ValuesAndAbsence) {
  Outer o;
  // Set beforehand so that "on":null can be seen to leave the value alone.
  o.On = true;
  ASSERT_FALSE(DecodeStrict(
      R"({"t":"x\u00e9\ud83d\ude00","sid":"AAEC","d" : { "a" : [1, 2] },"in":{"a":"b","n":-9223372036854775808},)"
      R"("list":[{"a":"1"},{"a":"2","n":3}],"pts":[],"opt":"","on":null,"small":65535,"signed":-5,"f":-2.5e-3})",
      o, {"t", "d"}));
  EXPECT_EQ(o.T, "x\u00e9\U0001F600");
  EXPECT_EQ(o.Sid, (Bytes{0, 1, 2}));
  EXPECT_EQ(o.D.text, R"({ "a" : [1, 2] })");  // exact bytes of the value
  EXPECT_EQ(o.In.N, INT64_MIN);
  ASSERT_EQ(o.List.size(), 2u);
  EXPECT_EQ(o.List[1].N, 3);
  ASSERT_TRUE(o.Pts.has_value());  // [] is not absent
  EXPECT_TRUE(o.Pts->empty());
  ASSERT_TRUE(o.Opt.has_value());
  EXPECT_TRUE(o.On);  // null leaves the value
  EXPECT_EQ(o.Small, 65535);
  EXPECT_EQ(o.Signed, -5);
  EXPECT_DOUBLE_EQ(o.F, -0.0025);

  Outer p;
  // Each member is null: the text and the byte string stay empty, the raw member keeps "null", and
  // both optionals read as nullopt.
  ASSERT_FALSE(DecodeStrict(R"({"t":null,"sid":null,"d":null,"pts":null,"opt":null})", p));
  EXPECT_EQ(p.T, "");
  EXPECT_TRUE(p.Sid.empty());
  EXPECT_EQ(p.D.text, "null");  // a raw null is kept as its text, unlike an absent member
  EXPECT_FALSE(p.Pts.has_value());
  EXPECT_FALSE(p.Opt.has_value());

  // Numbers too small to be told from zero read as zero, whatever their exponent.
  for (const std::string& f : {"0." + std::string(400, '0') + "1", std::string("1e-400"),
                              "0.000" + std::string(20, '0') + "1e-300"}) {
    // F starts at 7, so reading 0 shows the value was actually written.
    Outer z;
    z.F = 7;
    ASSERT_FALSE(DecodeStrict(R"({"f":)" + f + "}", z)) << f;
    EXPECT_EQ(z.F, 0.0) << f;
  }

  // d is absent, so D stays empty; "sid":"" reads as an empty byte string.
  Outer q;
  ASSERT_FALSE(DecodeStrict(R"({"t":"a","sid":""})", q));
  EXPECT_TRUE(q.D.empty());
  EXPECT_TRUE(q.Sid.empty());
}

TEST(DecodeStrictArray, ListsAtTheTop) {
  std::vector<Inner> list;
  ASSERT_FALSE(DecodeStrictArray(R"([{"a":"x"},{"a":"y","n":2}])", list));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].N, 2);

  // deep32 opens 32 lists and closes 32; deep33 does the same with 33.
  std::string deep32 = "[", deep33 = "[";
  for (int i = 1; i < 32; ++i) deep32 += "[";
  for (int i = 1; i < 33; ++i) deep33 += "[";
  deep32 += std::string(32, ']');
  deep33 += std::string(33, ']');
  // Reused by the calls below; list decoding clears the vector before adding elements.
  std::vector<RawValue> raw;
  EXPECT_FALSE(DecodeStrictArray(deep32, raw));
  EXPECT_EQ(DecodeStrictArray(deep33, raw).text(), "JSON te diep genest");
  // An object element is scanned at depth 2.
  EXPECT_FALSE(DecodeStrictArray("[" + Nest(31, false) + "]", raw));
  // 32 object containers inside the list make 33.
  EXPECT_EQ(DecodeStrictArray("[" + Nest(32, false) + "]", raw).text(), "JSON te diep genest");

  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {R"({"a":"x"})", "verwacht een JSON-lijst"},
      {R"("x")", "verwacht een JSON-lijst"},
      {"1", "verwacht een JSON-lijst"},
      {"", "ongeldige JSON: onverwacht einde van de invoer op byte 0"},
      {"[\"\xfe\"]", "geen geldige UTF-8"},
      {R"([{"a":"x","a":"y"}])", R"(dubbele sleutel "a")"},
      {R"([{"a":"x","b":1}])", "ongeldige JSON: onbekend veld \"b\" op byte 10"},
      {R"([{"a":"x"}] [])", "ongeldige JSON: onverwachte tekst na de JSON-waarde op byte 12"},
      {R"([1,])", "ongeldige JSON: onverwacht teken ']' op byte 3"},
  };
  // The element type is Inner, so unknown names such as "b" are refused with their offset in the
  // whole text.
  for (const Case& c : cases) {
    std::vector<Inner> l;
    EXPECT_EQ(DecodeStrictArray(c.text, l).text(), c.want) << c.text;
  }
}

TEST(CheckNoDuplicateKeys, ScanOnly) {
  EXPECT_FALSE(CheckNoDuplicateKeys(R"({"a":1,"b":{"a":2}})"));
  EXPECT_EQ(CheckNoDuplicateKeys(R"({"a":1,"b":{"c":2,"c":3}})").text(), R"(dubbele sleutel "c")");
  EXPECT_EQ(CheckNoDuplicateKeys("{\"a\":\"\xff\"}").text(), "geen geldige UTF-8");
  EXPECT_EQ(CheckNoDuplicateKeys("[]").text(), "verwacht een JSON-object");

  auto names = checkNoDuplicateKeys(R"({"type":"x","b":{"c":1},"\u0041":[]} trailing)");
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(*names, (std::set<std::string, std::less<>>{"type", "b", "A"}));
  // Without the UTF-8 test: invalid bytes inside a string do not stop the scan.
  EXPECT_TRUE(checkNoDuplicateKeys("{\"a\":\"\xff\"}").has_value());
  EXPECT_EQ(checkNoDuplicateKeys(R"({"a":1,"a":1})").error().text(), R"(dubbele sleutel "a")");
}

TEST(CheckNoDuplicateKeys, ManyMembers) {
  // Past the point where the scan switches to a hash set.
  std::string s = "{";
  // Each member ends in a comma, so the text can be closed with either a new name or a repeated
  // one. That makes 101 members in all.
  for (int i = 0; i < 100; ++i) s += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  std::string ok = s + "\"last\":0}";
  EXPECT_FALSE(CheckNoDuplicateKeys(ok));
  // Duplicates are caught both early (k7) and at the last name added (k99).
  EXPECT_EQ(CheckNoDuplicateKeys(s + "\"k7\":0}").text(), R"(dubbele sleutel "k7")");
  EXPECT_EQ(CheckNoDuplicateKeys(s + "\"k99\":0}").text(), R"(dubbele sleutel "k99")");
}

// Used to test lenient decoding: K, X, D and S receive names that differ in case.
struct Lenient {
  std::string K;
  int64_t X = 0;
  bool D = false;
  std::string S;
  static constexpr auto JsonFields() {
    return Fields(Field<&Lenient::K>("k"), Field<&Lenient::X>("x", kOmitEmpty), Field<&Lenient::D>("d", kOmitEmpty),
                  Field<&Lenient::S>("s", kOmitEmpty));
  }
};

// "X" folds to x and is later overwritten by the exact "x"; "extra" and everything nested in it is
// skipped.
TEST(DecodeLenient, MatchesLikeTheChannelsNeed) {
  Lenient m;
  ASSERT_FALSE(DecodeLenient(R"({"K":"mm","X":5,"extra":{"deep":[1,{"a":null}]},"x":7,"s":"a\u00e9"})", m));
  EXPECT_EQ(m.K, "mm");
  EXPECT_EQ(m.X, 7);  // later duplicate wins
  EXPECT_EQ(m.S, "a\u00e9");

  Lenient k;  // Kelvin sign and long s fold to k and s
  ASSERT_FALSE(DecodeLenient("{\"\u212a\":\"key\",\"\u017f\":\"t\"}", k));
  EXPECT_EQ(k.K, "key");
  EXPECT_EQ(k.S, "t");

  Lenient exact;  // an exact match is preferred over a folded one, whatever the order
  ASSERT_FALSE(DecodeLenient(R"({"k":"a","K":"b"})", exact));
  EXPECT_EQ(exact.K, "b");

  Lenient bad;
  // The invalid byte is replaced by U+FFFD instead of failing the decode.
  ASSERT_FALSE(DecodeLenient("{\"k\":\"a\xffz\"}", bad));
  EXPECT_EQ(bad.K, "a\uFFFDz");

  // Each of these must fail: a fraction or exponent for an integer, wrong types, trailing text, a
  // top-level list, a trailing comma, empty input, and 9223372036854775808, one past INT64_MAX.
  for (const char* drop : {R"({"k":"mm","x":1.5})", R"({"k":"mm","x":1e1})", R"({"k":1})", R"({"d":"true"})",
                           R"({"k":"mm"} x)", R"([])", R"({"k":"mm",})", "", R"({"x":9223372036854775808})"}) {
    Lenient l;
    EXPECT_TRUE(DecodeLenient(drop, l)) << drop;
  }
}

TEST(Encode, RulesOfTheWriter) {
  Outer o;
  o.T = "<a>&\u2028\u2029\"\\\n\x01\xff\xc3";
  // {0xfb, 0xff} encodes as "-_8", using base64url's - and _ and no padding.
  o.Sid = {0xfb, 0xff};
  o.D.text = R"({"x":1})";
  o.In.A = "";
  // The first element has N == 0, so its n is left out; the second keeps -3.
  o.List = {Inner{"1", 0}, Inner{"2", -3}};
  // A set but empty list is left out under kOmitEmpty, while Opt = "" below is still written,
  // because a set optional that is not a list is never empty.
  o.Pts = std::vector<int64_t>{};
  o.Opt = "";
  o.Small = 7;
  o.F = 29.7;
  auto out = Encode(o);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out,
            R"({"t":"\u003ca\u003e\u0026\u2028\u2029\"\\\n\u0001\ufffd\ufffd","sid":"-_8","d":{"x":1},"in":{"a":""},)"
            R"("list":[{"a":"1"},{"a":"2","n":-3}],"opt":"","small":7,"f":29.7})");

  // Only t and in lack kOmitEmpty, so only they are written.
  Outer empty;
  EXPECT_EQ(*Encode(empty), R"({"t":"","in":{"a":""}})");

  // Without kOmitEmpty, an unset optional list is written as null, an empty vector as [] and an
  // empty raw value as null.
  struct NoOmit {
    std::optional<std::vector<int64_t>> L;
    std::vector<std::string> V;
    RawValue R;
    static constexpr auto JsonFields() {
      return Fields(Field<&NoOmit::L>("l"), Field<&NoOmit::V>("v"), Field<&NoOmit::R>("r"));
    }
  };
  NoOmit n;
  EXPECT_EQ(*Encode(n), R"({"l":null,"v":[],"r":null})");
  n.L.emplace();
  EXPECT_EQ(*Encode(n), R"({"l":[],"v":[],"r":null})");
}

// Whole values have no fraction. 1e20 is written in full, 1e21 switches to an exponent with '+',
// and 1e-7 uses an exponent while 0.000001 does not.
TEST(Encode, Numbers) {
  struct D {
    double F = 0;
    static constexpr auto JsonFields() { return Fields(Field<&D::F>("f")); }
  };
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, R"({"f":0})"},        {1, R"({"f":1})"},           {0.1, R"({"f":0.1})"},
      {-2.5, R"({"f":-2.5})"},  {1e20, R"({"f":100000000000000000000})"},
      {1e21, R"({"f":1e+21})"}, {1e-7, R"({"f":1e-7})"},    {0.000001, R"({"f":0.000001})"},
      {123456.789, R"({"f":123456.789})"}, {1.5e300, R"({"f":1.5e+300})"},
  };
  for (const Case& c : cases) EXPECT_EQ(*Encode(D{c.v}), c.want) << c.v;
  // NaN is the case where Encode fails: the writer records an error and no text is returned.
  auto nan = Encode(D{std::numeric_limits<double>::quiet_NaN()});
  ASSERT_FALSE(nan.has_value());
  EXPECT_EQ(nan.error().text(), "getal NaN kan niet in JSON");
}

// Every member is set to a non-empty value, so every field appears despite kOmitEmpty and each
// codec is tested both ways.
TEST(Encode, RoundTripThroughStrictDecoding) {
  Outer o;
  o.T = "type \u00e9 <x>";
  o.Sid = Bytes(16, 0xab);
  o.D.text = "[1,2]";
  o.In = {"in", 42};
  o.List = {Inner{"q", 1}};
  o.Pts = std::vector<int64_t>{1, 2, 65535};
  o.Opt = "opt";
  o.On = true;
  o.Small = 9;
  o.Signed = -1;
  o.F = 0.5;
  auto text = Encode(o);
  ASSERT_TRUE(text.has_value());
  Outer back;
  ASSERT_FALSE(DecodeStrict(*text, back));
  EXPECT_EQ(*Encode(back), *text);
}

}  // namespace
}  // namespace orvanta::json
