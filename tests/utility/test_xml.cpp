// XML documents, queries, element lookups, code readers and the plug-in
// lookup, on a small fixture document.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZarnUtility.h"

namespace {

const std::string FIXTURE = std::string(MORVANE_TEST_FIXTURES) + "/sample.xml";

// Each test parses the fixture afresh, so no test sees another's changes; the assertions in SetUp
// stop a test before its body when the fixture is missing or unparsable. root and every node found
// later point into document, so they are used only until TearDown frees it.
class XmlTest : public ::testing::Test {
protected:
    void SetUp() override {
        document = c_xml_newfile(FIXTURE.c_str());
        ASSERT_NE(document, nullptr);
        root = c_xml_getrootnode(document);
        ASSERT_NE(root, nullptr);
    }
    void TearDown() override { c_xml_freedoc(document); }

    // Returns an empty vector both when nothing matches and when the query is rejected, since the
    // query then gives nullptr. The names are copied into std::string before the set is freed, so
    // the result does not depend on the set.
    std::vector<std::string> names(const char* xpath) {
        std::vector<std::string> result;
        c_xml_nodeset_t* set = c_xml_getnodeset(document, xpath);
        if (set == nullptr)
            return result;
        for (int i = 0; i < set->count; i++)
            result.push_back(reinterpret_cast<const char*>(set->nodes[i]->name));
        c_xml_freenodeset(set);
        return result;
    }

    xmlDocPtr document = nullptr;
    xmlNodePtr root = nullptr;
};

TEST_F(XmlTest, DocumentKnowsItsPathAndRejectsBadFiles) {
    EXPECT_EQ(std::string(c_xml_getpath(document)), FIXTURE);
    EXPECT_STREQ(c_xml_parserversion(), xmlParserVersion);
    // A missing file and a file with mismatched tags must both give nullptr, not a partial
    // document.
    EXPECT_EQ(c_xml_newfile("/nonexistent/file.xml"), nullptr);
    std::string broken = std::string(MORVANE_BINARY_DIR) + "/broken_utility_fixture.xml";
    FILE* file = fopen(broken.c_str(), "w");
    ASSERT_NE(file, nullptr);
    // The closing tag a arrives while b is still open, so the parse must fail.
    fputs("<a><b></a>", file);
    fclose(file);
    EXPECT_EQ(c_xml_newfile(broken.c_str()), nullptr);
    remove(broken.c_str());
}

TEST_F(XmlTest, NodeSetsComeInDocumentOrder) {
    // Energy appears twice here, so names are not made unique.
    EXPECT_EQ(names("/ServerDefinitions/ServerParameters/ChannelParameters/*"),
              (std::vector<std::string>{"Enabled", "Energy", "Energy"}));
    // A union written in reverse order, and a reverse axis, still give document order.
    EXPECT_EQ(names("//Offset | //Gain"), (std::vector<std::string>{"Gain", "Offset"}));
    // preceding-sibling walks backwards from Offset, yet Gain still comes before Threshold, as in
    // the document.
    EXPECT_EQ(names("//Offset/preceding-sibling::*"), (std::vector<std::string>{"Gain", "Threshold"}));
}

TEST_F(XmlTest, InvalidOrEmptyQueriesGiveNoSet) {
    // An empty match gives nullptr rather than a set with count 0, so callers test only for
    // nullptr.
    EXPECT_EQ(c_xml_getnodeset(document, "//Missing"), nullptr);
    EXPECT_EQ(c_xml_getnodeset(document, "/ServerDefinitions/[bad"), nullptr);
    EXPECT_EQ(c_xml_getnodeset(document, "count(//Gain)"), nullptr); // not a node set
    EXPECT_EQ(c_xml_getnodeset(nullptr, "//Gain"), nullptr);
    EXPECT_EQ(c_xml_getfirstnodefromxpathquery(document, "//Missing"), nullptr);
    xmlNodePtr energy = c_xml_getfirstnodefromxpathquery(document, "//Energy");
    ASSERT_NE(energy, nullptr);
    // Two Energy elements exist (codes 9 and 4); the first in document order has 9.
    EXPECT_STREQ(c_xml_getattributevalue(energy, "code", 0), "9");
}

TEST_F(XmlTest, MaximumCodePredicateSelectsTheHighestCode) {
    char query[512];
    // An element passes when no sibling, before or after it, has a larger code. With Energy codes
    // 9 and 4, the 4 fails because 4 < 9, and the 9 passes. Two siblings tied at the highest code
    // would both pass, so this test depends on the fixture having one highest code.
    ASSERT_GT(c_xml_snprintf(query, sizeof query,
                             "/ServerDefinitions/ServerParameters/%s/*[not(@code < preceding-sibling::*/@code) and "
                             "not(@code < following-sibling::*/@code)]",
                             "ChannelParameters"),
              0);
    c_xml_nodeset_t* set = c_xml_getnodeset(document, query);
    ASSERT_NE(set, nullptr);
    ASSERT_EQ(set->count, 1);
    EXPECT_STREQ(c_xml_getattributevalue(set->nodes[0], "code", 1), "9");
    c_xml_freenodeset(set);
}

TEST_F(XmlTest, ElementLookupsByNameAndNamePath) {
    xmlNodePtr parameters = c_xml_getfirstchildrenelementfromname(root, "ServerParameters");
    ASSERT_NE(parameters, nullptr);
    // BoardParameters lies below ServerParameters, so a direct-child lookup from the root does not
    // find it.
    EXPECT_EQ(c_xml_getfirstchildrenelementfromname(root, "BoardParameters"), nullptr); // not a child

    // Siblings by name: past other elements and the text between them, never the node itself.
    xmlNodePtr enabled = c_xml_getfirstnodefromxpathquery(document, "//Enabled");
    xmlNodePtr energy = c_xml_getnextsiblingelementfromname(enabled, "Energy");
    ASSERT_NE(energy, nullptr);
    EXPECT_STREQ(c_xml_getattributevalue(energy, "code", 0), "9");
    xmlNodePtr second = c_xml_getnextsiblingelementfromname(energy, "Energy");
    ASSERT_NE(second, nullptr);
    EXPECT_STREQ(c_xml_getattributevalue(second, "code", 0), "4");
    EXPECT_EQ(c_xml_getnextsiblingelementfromname(second, "Energy"), nullptr);
    // The search starts after the node itself, so the only Enabled finds no later Enabled.
    EXPECT_EQ(c_xml_getnextsiblingelementfromname(enabled, "Enabled"), nullptr);
    EXPECT_EQ(c_xml_getnextsiblingelementfromname(enabled, "Gain"), nullptr); // a cousin, not a sibling
    EXPECT_EQ(c_xml_getnextsiblingelementfromname(nullptr, "Energy"), nullptr);

    // Keeps "no node" and "a node without a name attribute" apart, so a wrong match cannot pass
    // for a miss.
    auto nameOf = [](xmlNodePtr node) {
        const char* name = node != nullptr ? c_xml_getattributevalue(node, "name", 0) : nullptr;
        return std::string(node == nullptr ? "(none)" : name == nullptr ? "(no name)" : name);
    };
    struct Case {
        xmlNodePtr parent;
        const char* path;
        std::string expected;
    } cases[] = {
        {root, "b", "first-b"},   // a single name: any descendant
        {root, "a/b/c", "found"}, // backtracks past the first a/b that has no c
        {root, "Deep/a/b", "first-b"},
        {root, "ServerParameters/BoardParameters/Gain", "gain"},
        {parameters, "ServerParameters", "(none)"}, // the parent itself is not below itself
        {root, "a/c", "(none)"},
        {root, "", "(none)"},
        {root, "a//b", "(none)"},
        {nullptr, "a", "(none)"},
    };
    // Streaming the path into the message names the failing case.
    for (const Case& c : cases)
        EXPECT_EQ(nameOf(c_xml_getfirstdescendantelementfromname(c.parent, c.path)), c.expected) << c.path;
}

TEST_F(XmlTest, AttributeValuesAreOwnedByTheDocument) {
    xmlNodePtr threshold = c_xml_getfirstnodefromxpathquery(document, "//Threshold");
    ASSERT_NE(threshold, nullptr);
    const char* name = c_xml_getattributevalue(threshold, "name", 0);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "threshold mV & more");                             // an entity reference folded into the text
    // Comparing pointers, not texts: the value is the document's own storage, the same on each
    // call, and the caller must not free it.
    EXPECT_EQ(c_xml_getattributevalue(threshold, "name", 0), name);        // the same text on every call
    // kind is not written on the element; its value comes from the document type's default.
    EXPECT_STREQ(c_xml_getattributevalue(threshold, "kind", 0), "analog"); // default of the document type
    EXPECT_EQ(c_xml_getattributevalue(threshold, "missing", 1), nullptr);
    EXPECT_EQ(c_xml_getattributevalue(nullptr, "name", 0), nullptr);
}

TEST_F(XmlTest, CodeReaders) {
    struct Case {
        const char* element;
        // Only whether status is zero is compared, never its exact value.
        int status; // 0 or non-zero
        double code;
    } cases[] = {
        {"Gain", 0, 3}, {"Threshold", 0, 16}, {"Polarity", 0, 2.5}, {"Window", 1, 0}, {"NoCode", 1, 0},
    };
    for (const Case& c : cases) {
        xmlNodePtr element = c_xml_getfirstdescendantelementfromname(root, c.element);
        ASSERT_NE(element, nullptr) << c.element;
        // Both readers must agree on every element. code starts at -1 so that a reader that
        // reports success without writing fails the check.
        for (auto reader : {c_xml_getcodefromnode, c_xml_getcodefromnodechild}) {
            double code = -1;
            int status = reader(element, &code);
            EXPECT_EQ(status != 0, c.status != 0) << c.element;
            if (c.status == 0) {
                // Exact comparison holds because 3, 16 and 2.5 are all exact in a double.
                EXPECT_EQ(code, c.code) << c.element;
            }
        }
    }
    double code = -1;
    EXPECT_EQ(c_xml_getcodefromcodename(document, "ParameterValues/BOOLEANS", "TRUE", &code), 0);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(c_xml_getcodefromcodename(document, "ParameterValues/BOOLEANS", "FALSE", &code), 0);
    EXPECT_EQ(code, 0);
    // An unknown name and an unknown path both give non-zero.
    EXPECT_NE(c_xml_getcodefromcodename(document, "ParameterValues/BOOLEANS", "MAYBE", &code), 0);
    EXPECT_NE(c_xml_getcodefromcodename(document, "ParameterValues/NOSUCH", "TRUE", &code), 0);
    EXPECT_NE(c_xml_getcodefromcodename(nullptr, "ParameterValues/BOOLEANS", "TRUE", &code), 0);
}

TEST(XmlText, SnprintfReportsTruncation) {
    char buffer[8];
    // Seven characters plus the terminator fill the 8 bytes exactly, so the length 7 comes back.
    // Eight characters do not fit, and the call returns a negative value instead of a cut-down
    // string.
    EXPECT_EQ(c_xml_snprintf(buffer, sizeof buffer, "%s", "1234567"), 7);
    EXPECT_STREQ(buffer, "1234567");
    EXPECT_LT(c_xml_snprintf(buffer, sizeof buffer, "%s", "12345678"), 0);
    // A zero-size buffer counts as truncation even for a single character.
    EXPECT_LT(c_xml_snprintf(buffer, 0, "x"), 0);
}

TEST(Plugin, UnknownCodeNamesGiveNull) {
    // Whatever the shipped plug-in exports, a made-up name is not among it.
    EXPECT_EQ(c_xml_getfunctionpointerfromcodename(nullptr, "NoSuchFunctionInThePlugin"), nullptr);
    // The empty name must also give null and must not match some export.
    EXPECT_EQ(c_xml_getfunctionpointerfromcodename(nullptr, ""), nullptr);
}

} // namespace
