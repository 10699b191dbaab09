#include "vd-core/stores/review_texts.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vd::stores {
namespace {

TEST(HtmlToText, TagsEntitiesAndTrim) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<p>First</p><p>Second</p>", "First\nSecond"},
        {"one<BR />two", "one\ntwo"},
        {"a<br>b<br/>c<Br  >d", "a\nb\nc\nd"},
        {"a<bread>b", "a\nb"},
        {"&amp;lt;", "<"},
        {"&copy; &quot;x&quot; &#39;y&#39; 1&nbsp;2 &gt;", "&copy; \"x\" 'y' 1 2 >"},
        {"  plain text \n", "plain text"},
        {"<div\nclass=\"x\">in</div>", "in"},
        {"</P>x", "x"},
        {"a < b", "a < b"},
        {"<<b>>", ">"},
        {"x</p >y", "xy"},
        {"\xC2\xA0<b>bold</b>\xE2\x80\x83", "bold"},
    };
    for (const auto& [html, text] : cases) {
        EXPECT_EQ(html_to_text(html), text) << html;
    }
}

TEST(HtmlToText, FindsWhatThePatternFinds) {
    const std::string sample = "a<br>b</p>c<i\n>d<<e>f</P>g<bR/>";
    std::vector<std::string> found;
    std::size_t start = 0;
    while (true) {
        const auto match = html_tag_pattern().search_groups(sample, start);
        if (match.outcome != util::MatchOutcome::match) break;
        found.emplace_back(*match.groups[0]);
        start = static_cast<std::size_t>(match.groups[0]->data() + match.groups[0]->size() - sample.data());
    }
    EXPECT_EQ(found, (std::vector<std::string>{"<br>", "</p>", "<i\n>", "<<e>", "</P>", "<bR/>"}));
    EXPECT_EQ(html_to_text(sample), "a\nb\ncdf\ng");
}

TEST(HtmlToText, HostileShapesStayLinear) {
    const std::string opens(1 << 20, '<');
    EXPECT_EQ(html_to_text(opens), opens);
    std::string tags;
    for (int i = 0; i < 200000; ++i) tags += "<br>&amp;";
    EXPECT_EQ(html_to_text(tags).size(), 200000u * 2 - 1);
}

}  // namespace
}  // namespace vd::stores
