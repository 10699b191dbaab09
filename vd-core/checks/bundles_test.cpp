#include "vd-core/checks/bundles.hpp"

#include "tests/support/set_builder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vd::checks {
namespace {

using test::json_of;
using test::SetBuilder;

// A resource or bundle row of the source "s".
Json item_row(std::string_view id) {
    return Json{{"source_id", std::string(id)}, {"name_values", {{{"name", "source"}, {"value", "s"}}}}};
}

Json item(std::string_view id) { return Json{{"source", "s"}, {"source_id", std::string(id)}}; }

Json bundle_row(std::string_view id, std::vector<Json> items) {
    Json row = item_row(id);
    row["bundle_items"] = Json(std::move(items));
    return row;
}

ExportPart part(std::string_view key, SetBuilder builder) {
    ExportPart made;
    made.key = std::string(key);
    made.set = builder.export_part(key).build();
    return made;
}

ExportPart unread_part(std::string_view key) {
    ExportPart made;
    made.key = std::string(key);
    return made;
}

const std::vector<format::ImportRow>& rows(const ExportPart& p, const char* table) { return p.set->tables.at(table); }

std::vector<std::string> ids(const ExportPart& p, const char* table) {
    std::vector<std::string> out;
    for (const auto& row : rows(p, table)) out.push_back(row.cells.value("source_id", std::string("(none)")));
    return out;
}

TEST(ReconcileBundleItems, KeepsABundleWithoutItsMissingItems) {
    Json old = bundle_row("B1", {item("R1"), item("R2"), item("R5"), item("R6")});
    old["name_values"].push_back({{"name", "bundle_items_missing"}, {"value", "old"}});
    old["name_values"].push_back({{"name", "grade"}, {"value", "2"}});
    std::vector<ExportPart> parts = {
        part("shop-part-01", SetBuilder().row("resources", item_row("R2"))),
        part("shop-part-02", SetBuilder().row("resources", item_row("R1")).row("bundles", old)),
    };
    const auto notes = reconcile_bundle_items(parts);
    EXPECT_EQ(notes, std::vector<std::string>{
                         "shop-part-02/import.json bundles row 1 [bundle_items]: bundle B1 is uploaded without 2 "
                         "item(s) that are not in this export (R5, R6); add them to the bundle in Veldramart once "
                         "they are there."});
    const Json& cells = rows(parts[1], "bundles").at(0).cells;
    EXPECT_EQ(cells["bundle_items"], Json({item("R1"), item("R2")}));
    EXPECT_EQ(util::dump_compact(cells["name_values"]),
              R"([{"name":"source","value":"s"},{"name":"grade","value":"2"},)"
              R"({"name":"bundle_items_missing","value":"R5, R6"}])");
}

TEST(ReconcileBundleItems, LeavesOutABundleWithTooFewItemsAndDropsItsRows) {
    const Json reviews = json_of(R"([{"source_id":"B1","body":"a"},{"source_id":"R1","body":"b"},
                                     {"source_id":"B1","body":"c"},{"source_id":"B2","body":"d"}])");
    const Json questions = json_of(R"([{"source_id":"B1","question":"q"},{"source_id":"B2","question":"r"}])");
    std::vector<ExportPart> parts = {part("shop-part-02", SetBuilder()
                                                              .row("resources", item_row("R1"))
                                                              .row("bundles", bundle_row("B1", {item("R1"), item("R3")}))
                                                              .row("bundles", bundle_row("B2", {item("R4"), item("R5")}))
                                                              .rows("reviews", reviews)
                                                              .rows("q-and-a", questions))};
    const auto notes = reconcile_bundle_items(parts);
    EXPECT_EQ(notes, (std::vector<std::string>{
                         "shop-part-02/import.json bundles row 1 [bundle_items]: bundle B1 left out: only 1 of its 2 "
                         "items are in this export (not in it: R3), and a bundle needs 2. Make it in Veldramart after "
                         "the upload.",
                         "shop-part-02/import.json bundles row 2 [bundle_items]: bundle B2 left out: only 0 of its 2 "
                         "items are in this export (not in it: R4, R5), and a bundle needs 2. Make it in Veldramart "
                         "after the upload.",
                         "shop-part-02/import.json reviews: 3 review(s) of left-out bundles are not uploaded",
                         "shop-part-02/import.json q-and-a: 2 question(s) of left-out bundles are not uploaded",
                     }));
    EXPECT_TRUE(rows(parts[0], "bundles").empty());
    EXPECT_EQ(ids(parts[0], "reviews"), std::vector<std::string>{"R1"});
    EXPECT_EQ(rows(parts[0], "reviews").at(0).row, 2u);
    EXPECT_TRUE(rows(parts[0], "q-and-a").empty());
}

TEST(ReconcileBundleItems, LeavesUndecidedBundlesUnchanged) {
    struct Case {
        const char* name;
        Json bundle;
    };
    const std::vector<Case> cases = {
        {"one absent entry", bundle_row("B1", {item("R9")})},
        {"all items present", bundle_row("B1", {item("R1"), item("R2")})},
        {"bundle_items not a list", json_of(R"({"source_id":"B1","bundle_items":"R1;R9"})")},
        {"no bundle_items", json_of(R"({"source_id":"B1"})")},
        {"an empty source and an empty source_id count as present",
         bundle_row("B1", {item("R1"), json_of(R"({"source_id":"R8"})"), json_of(R"({"source":"s","source_id":""})"),
                           Json("s;R9")})},
        {"an item of a later part counts as present", bundle_row("B1", {item("R1"), item("L1")})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ExportPart> parts = {
            part("shop-part-01",
                 SetBuilder().row("resources", item_row("R1")).row("resources", item_row("R2")).row("bundles", c.bundle)),
            part("shop-part-02", SetBuilder().row("resources", item_row("L1"))),
        };
        EXPECT_TRUE(reconcile_bundle_items(parts).empty());
        EXPECT_EQ(rows(parts[0], "bundles").at(0).cells, c.bundle);
    }
}

TEST(ReconcileBundleItems, SeesEarlierPartsReconciledAndSkipsPartsWithoutASet) {
    // Part 1 leaves out B1; part 3's bundle then counts B1 as absent, though part 1 held it.
    std::vector<ExportPart> parts = {
        part("shop-part-01", SetBuilder().row("bundles", bundle_row("B1", {item("R1"), item("X1")}))
                                 .row("resources", item_row("R1"))),
        unread_part("shop-part-02"),
        part("shop-part-03", SetBuilder()
                                 .row("resources", item_row("R3"))
                                 .row("bundles", bundle_row("B3", {item("R1"), item("R3"), item("B1")}))),
    };
    const auto notes = reconcile_bundle_items(parts);
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_TRUE(notes[0].starts_with("shop-part-01/import.json bundles row 1 [bundle_items]: bundle B1 left out"));
    EXPECT_EQ(notes[1],
              "shop-part-03/import.json bundles row 1 [bundle_items]: bundle B3 is uploaded without 1 item(s) that "
              "are not in this export (B1); add them to the bundle in Veldramart once they are there.");
    EXPECT_FALSE(parts[1].set.has_value());
}

TEST(ReconcileBundleItems, AnUnnamedBundleTakesTheRowsWithoutASourceIdButNotAResourcesRows) {
    const Json unnamed = json_of(R"({"bundle_items":[{"source":"s","source_id":"X1"},{"source":"s","source_id":"X2"}]})");
    const Json reviews = json_of(R"([{"body":"no id"},{"source_id":5,"body":"a number"},{"source_id":"R1","body":"kept"},
                                     {"source_id":"S1","body":"of a resource"}])");
    std::vector<ExportPart> parts = {part("shop-part-01",
                                          SetBuilder()
                                              .row("resources", item_row("R1"))
                                              .row("resources", item_row("S1"))
                                              .row("bundles", unnamed)
                                              .row("bundles", bundle_row("S1", {item("R1"), item("X3")}))
                                              .rows("reviews", reviews))};
    const auto notes = reconcile_bundle_items(parts);
    ASSERT_EQ(notes.size(), 3u);
    EXPECT_TRUE(notes[0].starts_with("shop-part-01/import.json bundles row 1 [bundle_items]: bundle  left out"));
    EXPECT_EQ(notes[2], "shop-part-01/import.json reviews: 2 review(s) of left-out bundles are not uploaded");
    // The resource S1 shares its source_id with the left-out bundle S1 and keeps its review.
    EXPECT_EQ(ids(parts[0], "reviews"), (std::vector<std::string>{"R1", "S1"}));
}

TEST(IndexOtherParts, TheFirstHolderWinsAndThePartItselfIsLeftOut) {
    std::vector<ExportPart> parts = {
        part("p-01", SetBuilder().row("bundles", item_row("7")).row("resources", item_row("1"))),
        part("p-02", SetBuilder().row("resources", item_row("7")).row("resources", item_row("2"))),
        part("p-03", SetBuilder().row("resources", item_row("3"))),
        unread_part("p-04"),
    };
    using format::PartPosition;
    const auto entry = [](const format::OtherParts& index, std::string_view id) -> std::string {
        const auto found = index.find(format::ItemPair{"s", std::string(id)});
        if (found == index.end()) return "-";
        return found->second.table + " " + (found->second.position == PartPosition::earlier ? "earlier " : "later ") +
               found->second.part;
    };
    const auto third = index_other_parts(parts, 2);
    EXPECT_EQ(third.size(), 3u);
    EXPECT_EQ(entry(third, "7"), "bundles earlier p-01");
    EXPECT_EQ(entry(third, "2"), "resources earlier p-02");
    EXPECT_EQ(entry(third, "3"), "-");
    const auto first = index_other_parts(parts, 0);
    EXPECT_EQ(entry(first, "7"), "resources later p-02");
    EXPECT_EQ(entry(first, "1"), "-");
    EXPECT_EQ(entry(first, "3"), "resources later p-03");
    EXPECT_EQ(entry(index_other_parts(parts, 1), "7"), "bundles earlier p-01");
}

TEST(NextBundleItemKey, YieldsThePresentEntriesInOrderWithRepeats) {
    const format::ItemPairSet own = {format::ItemPair{"s", "R1"}};
    format::OtherParts other;
    other.emplace(format::ItemPair{"s", "R2"}, format::OtherPartsEntry{"resources", format::PartPosition::later, "p"});
    const Json entries = Json({item("R2"), item("R9"), item("R1"), item("R2")});
    EXPECT_EQ(Json(next_bundle_item_key(entries, own, other)), Json({item("R2"), item("R1"), item("R2")}));
    EXPECT_TRUE(next_bundle_item_key(Json("R1"), own, other).empty());
}

}  // namespace
}  // namespace vd::checks
