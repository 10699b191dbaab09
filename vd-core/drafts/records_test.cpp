#include "vd-core/drafts/records.hpp"

#include "vd-core/util/json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vd::drafts {
namespace {

Json parsed(std::string_view text) {
    auto value = util::parse_json(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value ? std::move(*value) : Json();
}

const std::string PRODUCT =
    R"({"folder":"a","source_id":"a","include":true,"title":"T","description":"",)"
    R"("subject":"Math","grades":[],"previews":[],"pictures":[],"sold_choices":[]})";

std::string draft_with(std::string_view members, std::string_view product = PRODUCT) {
    return R"({"root":"/s","store_name":"S","default_price_cents":500,"products":[)" +
           std::string(product) + R"(],"skipped":[])" + std::string(members) + "}";
}

std::string product_with(std::string_view members) {
    return PRODUCT.substr(0, PRODUCT.size() - 1) + std::string(members) + "}";
}

FolderDraft full_draft() {
    FolderDraft draft;
    draft.root = "/home/seller/Products";
    draft.store_name = "Ms K's \"Math\" Shop";
    draft.banner = "banner.png";
    draft.default_price_cents = -300;
    draft.skipped = {"Empty", "Math/notes"};
    draft.source = "shopify";
    draft.origin = "ms-k.myshop.example";
    ProductDraft p;
    p.folder = "Math/Fractions";
    p.source_id = "fractions";
    p.include = true;
    p.title = "Fractions\tTask Cards \xE2\x80\x94 \x01";
    p.description = "<p>One</p>\n<p>Two</p>";
    p.price_cents = 450;
    p.subject = "Math";
    p.subject_folder = "Math";
    p.grades = {"3", "4"};
    p.resource_type = "Task Cards";
    p.cover = "Math/Fractions/cover.png";
    p.previews = {"Math/Fractions/p1.png", "/elsewhere/p2.png"};
    p.pictures = {"Math/Fractions/cover.png", "Math/Fractions/p1.png"};
    p.sold_file = "Math/Fractions/Fractions.pdf";
    p.sold_choices = {{"Math/Fractions/Fractions.pdf", 18446744073709551615ull, 1700000000},
                      {"Math/Fractions/old.pdf", 0, -1}};
    p.preview_pdf = "Math/Fractions/preview.pdf";
    p.preview_video = "Math/Fractions/preview.mp4";
    p.note = "Left out: no file";
    draft.products = {p, ProductDraft{}};
    ReviewDraft r;
    r.source_id = "fractions";
    r.rating = 9;
    r.body = "Great / useful";
    r.title = "Wow";
    r.reviewer = "Jo";
    r.reviewed_on = "2025-01-02";
    r.listing_url = "https://shop.example/p/1";
    r.reply = "Thanks";
    r.replied_on = "2025-01-03";
    r.review_source_id = "r-1";
    draft.reviews = {r, ReviewDraft{}};
    return draft;
}

TEST(DraftReader, FailureTextsAlsoInsideTheCommandWrapping) {
    struct Case {
        std::string draft;  // the value of `draft`
        std::string reason;
    };
    const Case cases[] = {
        {"null", "invalid type: null, expected struct FolderDraft"},
        {"\"x\"", "invalid type: string \"x\", expected struct FolderDraft"},
        {draft_with(R"(,"source":null)"), "invalid type: null, expected a string"},
        {draft_with("", product_with(R"(,"price_cents":12.5)")),
         "invalid type: floating point `12.5`, expected i64"},
        {draft_with("", product_with(R"(,"sold_choices":[{"path":"a","size":-1,"modified":0}])")),
         "invalid value: integer `-1`, expected u64"},
        {draft_with("", R"({"source_id":"a"})"), "missing field `folder`"},
        {draft_with(R"(,"default_price_cents":9223372036854775808)"),
         "invalid value: integer `9223372036854775808`, expected i64"},
        {draft_with(R"(,"default_price_cents":18446744073709551616)"),
         "invalid type: floating point `1.8446744073709552e+19`, expected i64"},
        {draft_with(R"(,"default_price_cents":5.0)"), "invalid type: floating point `5.0`, expected i64"},
        {draft_with(R"(,"default_price_cents":1e2)"), "invalid type: floating point `100.0`, expected i64"},
        {draft_with(R"(,"root":5)"), "invalid type: integer `5`, expected path string"},
        {draft_with("", product_with(R"(,"include":"yes")")),
         "invalid type: string \"yes\", expected a boolean"},
        {draft_with("", product_with(R"(,"grades":{})")), "invalid type: map, expected a sequence"},
        {draft_with("", product_with(R"(,"grades":["3",4])")),
         "invalid type: integer `4`, expected a string"},
        {draft_with("", "[]"), "invalid length 0, expected struct ProductDraft with 18 elements"},
        {draft_with("", "true"), "invalid type: boolean `true`, expected struct ProductDraft"},
        {draft_with(R"(,"reviews":[{"source_id":"a","rating":[],"body":""}])"),
         "invalid type: sequence, expected i64"},
        {draft_with(R"(,"reviews":[{"source_id":"a","body":""}])"), "missing field `rating`"},
        {R"({"skipped":[]})", "missing field `root`"},
        {R"({"root":"/s","products":[]})", "missing field `store_name`"},
        // The first bad member in member order wins, before any missing field.
        {R"({"store_name":1,"root":2})", "invalid type: integer `1`, expected a string"},
        {R"({"root":2,"store_name":1})", "invalid type: integer `2`, expected path string"},
    };
    for (const Case& c : cases) {
        const Json value = parsed(c.draft);
        const auto direct = read_folder_draft(value);
        ASSERT_FALSE(direct.has_value()) << c.draft;
        EXPECT_EQ(direct.error(), c.reason) << c.draft;

        Json args = Json::object();
        args["draft"] = value;
        const auto wrapped = read_folder_draft_arg(args, "build_folder");
        ASSERT_FALSE(wrapped.has_value());
        EXPECT_EQ(wrapped.error(), "invalid args `draft` for command `build_folder`: " + c.reason);
    }

    const auto missing = read_folder_draft_arg(parsed(R"({"Draft":{}})"), "save_folder");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "command save_folder missing required key draft");
}

TEST(DraftReader, DefaultsOptionalsAndUnknownKeys) {
    const auto draft = read_folder_draft(parsed(draft_with(
        R"(,"Root":null,"extra":{"deep":[1,{"x":null}]},"banner":null)",
        product_with(R"(,"cover":"","unknown":12.5,"note":null)"))));
    ASSERT_TRUE(draft.has_value()) << draft.error();
    EXPECT_EQ(draft->root, "/s");
    EXPECT_EQ(draft->source, "");
    EXPECT_FALSE(draft->origin.has_value());
    EXPECT_FALSE(draft->banner.has_value());
    EXPECT_TRUE(draft->reviews.empty());
    ASSERT_EQ(draft->products.size(), 1u);
    EXPECT_EQ(draft->products[0].cover, std::optional<std::string>(""));
    EXPECT_FALSE(draft->products[0].price_cents.has_value());
    EXPECT_FALSE(draft->products[0].note.has_value());
}

TEST(DraftReader, ArrayForm) {
    const std::string product17 =
        R"(["a","a",true,"T","",null,"Math",null,[],null,"c.png",[],[],"a.pdf",[["a.pdf",1,2]],null,null])";
    const auto short_form =
        read_folder_draft(parsed(R"(["/s","S",null,500,[)" + product17 + R"(],[]])"));
    ASSERT_TRUE(short_form.has_value()) << short_form.error();
    EXPECT_EQ(short_form->source, "");
    EXPECT_FALSE(short_form->origin.has_value());
    EXPECT_TRUE(short_form->reviews.empty());
    ASSERT_EQ(short_form->products.size(), 1u);
    EXPECT_EQ(short_form->products[0].cover, std::optional<std::string>("c.png"));
    EXPECT_EQ(short_form->products[0].sold_choices,
              (std::vector<FileChoice>{{"a.pdf", 1, 2}}));
    EXPECT_FALSE(short_form->products[0].note.has_value());

    const auto whole = read_folder_draft(parsed(
        R"(["/s","S","b.png",500,[],[],"etsy","shop",[["a",5,"ok",null,null,null,null,null,null]]])"));
    ASSERT_TRUE(whole.has_value()) << whole.error();
    EXPECT_EQ(whole->origin, std::optional<std::string>("shop"));
    ASSERT_EQ(whole->reviews.size(), 1u);
    EXPECT_EQ(whole->reviews[0].rating, 5);

    const std::pair<std::string, std::string> failures[] = {
        {R"(["/s","S",null,500,[]])", "invalid length 5, expected struct FolderDraft with 9 elements"},
        {R"(["/s","S",null,500,[],[],"","",[],1])", "invalid length 10, expected fewer elements in array"},
        {R"(["/s",1])", "invalid type: integer `1`, expected a string"},
        {R"(["/s","S",null,500,[],[],null])", "invalid type: null, expected a string"},
        {R"(["/s","S",null,500,[{"folder":"a","source_id":"a","include":true,"title":"T","description":"","subject":"","grades":[],"previews":[],"pictures":[],"sold_choices":[["a",1]]}],[]])",
         "invalid length 2, expected struct FileChoice with 3 elements"},
    };
    for (const auto& [text, reason] : failures) {
        const auto draft = read_folder_draft(parsed(text));
        ASSERT_FALSE(draft.has_value()) << text;
        EXPECT_EQ(draft.error(), reason) << text;
    }
}

TEST(DraftWriter, RoundTripsAndMatchesTheLibraryLayout) {
    const FolderDraft draft = full_draft();
    const auto compact = folder_draft_compact_text(draft);
    ASSERT_TRUE(compact.has_value());
    const Json value = parsed(*compact);
    EXPECT_EQ(*compact, util::dump_compact(value));
    const auto back = read_folder_draft(value);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, draft);

    const auto pretty = folder_draft_pretty_text(draft);
    ASSERT_TRUE(pretty.has_value());
    EXPECT_EQ(*pretty, util::dump_pretty(value));
    FolderDraft empty;
    EXPECT_EQ(*folder_draft_pretty_text(empty),
              util::dump_pretty(parsed(*folder_draft_compact_text(empty))));

    std::string field = "{";
    ASSERT_TRUE(write_draft_field(field, draft).has_value());
    EXPECT_EQ(field, "{\"draft\":" + *compact);
}

TEST(DraftWriter, KeysInDeclaredOrderAbsentAsNull) {
    // Read in reverse key order, written in declared order.
    const auto draft = read_folder_draft(parsed(
        R"({"skipped":[],"products":[{"sold_choices":[{"modified":2,"size":1,"path":"p"}],"pictures":[],)"
        R"("previews":[],"grades":["K"],"subject":"","description":"","title":"T","include":false,)"
        R"("source_id":"s","folder":"f"}],"default_price_cents":0,"store_name":"","root":"/r"})"));
    ASSERT_TRUE(draft.has_value()) << draft.error();
    EXPECT_EQ(*folder_draft_compact_text(*draft),
              R"({"root":"/r","store_name":"","banner":null,"default_price_cents":0,"products":[)"
              R"({"folder":"f","source_id":"s","include":false,"title":"T","description":"",)"
              R"("price_cents":null,"subject":"","subject_folder":null,"grades":["K"],)"
              R"("resource_type":null,"cover":null,"previews":[],"pictures":[],"sold_file":null,)"
              R"("sold_choices":[{"path":"p","size":1,"modified":2}],"preview_pdf":null,)"
              R"("preview_video":null,"note":null}],"skipped":[],"source":"","origin":null,"reviews":[]})");
}

TEST(DraftWriter, ScanResultOfAnEmptyDraft) {
    ScanResult result;
    result.draft.root = "/s";
    std::string out;
    ASSERT_TRUE(write_scan_result(out, std::move(result)).has_value());
    EXPECT_EQ(out,
              R"({"draft":{"root":"/s","store_name":"","banner":null,"default_price_cents":0,)"
              R"("products":[],"skipped":[],"source":"","origin":null,"reviews":[]},"needs":[],)"
              R"("grades":["PREK","K","1","2","3","4","5","6","7","8","9","10","11","12","COLLEGE",)"
              R"("UNDERGRADUATE","POST_GRADUATE","HIGHER","ADULT","HOMESCHOOL","STAFF","NOT_SPECIFIC"],)"
              R"("types":["Digital Download","Worksheets","Task Cards","Bell Ringers","Lesson Plans",)"
              R"("Centers","Assessments","Posters","Games","Interactive Notebooks","Projects",)"
              R"("Writing Prompts","Other"],"currency":null,"notes":[]})");
}

TEST(DraftWriter, OnlyAnInvalidRootFails) {
    FolderDraft draft = full_draft();
    draft.products[0].title = "bad \xFF byte";
    std::string out = "{\"x\":1";
    ASSERT_TRUE(write_draft_field(out, draft).has_value());
    EXPECT_NE(out.find("bad \xEF\xBF\xBD byte"), std::string::npos);
    out += '}';
    EXPECT_EQ(out, util::dump_compact(parsed(out)));

    draft.root = "/home/\xFF";
    std::string kept = "[";
    const auto failed = write_draft_field(kept, draft);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "path contains invalid UTF-8 characters");
    EXPECT_EQ(kept, "[");
    ScanResult result;
    result.draft = draft;
    EXPECT_EQ(write_scan_result(kept, std::move(result)).error(),
              "path contains invalid UTF-8 characters");
    EXPECT_EQ(kept, "[");
    EXPECT_FALSE(folder_draft_pretty_text(draft).has_value());
}

TEST(DraftWriter, SmallFieldWriters) {
    std::string out = "{";
    write_int_field(out, "n", -9223372036854775807 - 1);
    write_bool_field(out, "ok", true);
    write_string_list_field(out, "l", std::vector<std::string>{"a\"", "\x1f"});
    write_reviews_field(out, {});
    out += '}';
    EXPECT_EQ(out, R"({"n":-9223372036854775808,"ok":true,"l":["a\"","\u001f"],"reviews":[]})");

    std::string needs;
    write_draft_needs(needs, {DraftNeed{"f", " t", "cover", "Choose a cover picture."}});
    EXPECT_EQ(needs, R"([{"folder":"f","title":" t","what":"cover","message":"Choose a cover picture."}])");
}

TEST(DraftNeeds, OrderAndWhatCountsAsPresent) {
    ProductDraft empty;
    empty.folder = "e";
    empty.include = true;
    empty.title = "\xC2\xA0\xC2\xA0";
    empty.subject = "math";
    const std::vector<DraftNeed> needs = draft_needs({empty});
    ASSERT_EQ(needs.size(), 4u);
    const char* order[] = {"title", "file", "cover", "subject"};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(needs[i].what, order[i]);
        EXPECT_EQ(needs[i].folder, "e");
        EXPECT_EQ(needs[i].title, "\xC2\xA0\xC2\xA0");
    }
    EXPECT_EQ(needs[0].message, "Type a name for this product.");
    EXPECT_EQ(needs[1].message, "Choose the file you sell for this product.");
    EXPECT_EQ(needs[2].message, "Choose a cover picture.");
    EXPECT_EQ(needs[3].message, "Choose a subject.");

    ProductDraft left_out = empty;
    left_out.include = false;
    ProductDraft done = empty;
    done.title = "Done";
    done.sold_file = "";
    done.cover = "";
    done.subject = "Math";
    EXPECT_TRUE(draft_needs({left_out, done}).empty());

    ProductDraft spaced = done;
    spaced.subject = "Math ";
    const auto one = draft_needs({left_out, spaced});
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].what, "subject");
}

}  // namespace
}  // namespace vd::drafts
