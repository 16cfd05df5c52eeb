// The HTML export: the page head, style sheets, lists and headings, the
// table of contents, link warnings, files beside the page (with names that
// stay inside the export folder), and the frameset site.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "document/html/export_file_names.h"
#include "tests/document/html/html_test_support.h"

namespace {

using htmltest::add_note;
using htmltest::walk_all;

// Whole pages are compared byte for byte with these constants, so a change to the writer's fixed
// lines shows up in several tests at once. The declaration stands apart from the head because the
// note pages of the frameset site use it with a shorter head of their own.
const std::string kDeclaration =
    "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\"\n"
    "\"http://www.w3.org/TR/html4/loose.dtd\">\n";
// HEAD is left open here. The tests append the title, the script and perhaps a style sheet before
// closing it, so the order of these parts is checked along with their text.
const std::string kHeadLines =
    "<HTML>\n<HEAD>\n"
    "<meta content=\"text/html;charset=UTF-8\" http-equiv=\"Content-Type\">\n"
    "<meta name=\"generator\" content=\"Quillbox Pro 4.3.4\">\n"
    "<meta name=\"format_version\" content=\"4.1.5\">\n";
// LinkWarning() is what the onclick of a dead link calls. The page of an empty document is
// expected to hold it too, so it does not depend on a dead link being found.
const std::string kScript =
    "<script type=\"text/JavaScript\">\n<!--\n\tfunction LinkWarning(){\n"
    "\t\talert(\"This link is no longer valid!\");\n\t}\n//-->\n</script>\n";

// Exports the walk to `path` as the document's save does for ".html".
int export_to(NoteDocument& doc, const std::string& path, const DocumentWalk& walk) {
    // A new writer for each call keeps the state of one export out of the next, which matters to
    // the tests that export to the same path more than once.
    FormatIO_HTML writer;
    writer.export_mode = true;
    // The writer reads its own flag, so the document's option has to be copied over. Without this
    // line the test that turns the warnings off would not reach the writer.
    writer.link_warning = doc.export_options.link_warning;
    writer.report_progress = false;
    return writer.Save(path, walk);
}

// The id serves as the title as well, so "N1" is expected both as the anchor name and as the
// visible heading. An empty parent puts the note at the top level.
NoteNode& note(NoteDocument& doc, const std::string& id, const std::string& parent,
               const std::string& text = "") {
    return add_note(doc, id, parent, id, text);
}

TEST(HtmlExport, EmptyDocumentWithDefaults) {
    qbtest::TempDir dir;
    NoteDocument doc;
    // The document has no title, so the page takes its own from the file name: "Out.html.part"
    // loses ".part" and gives "Out.html". The folder beside it loses ".html" too and becomes
    // "Out_files".
    const std::string path = dir.File("Out.html.part");
    ASSERT_EQ(export_to(doc, path, walk_all(doc)), kSaveOk);
    EXPECT_EQ(qbtest::read_file(path), kDeclaration + kHeadLines + "<TITLE>Out.html</TITLE>\n" +
                                           kScript + "</HEAD>\n<BODY>\n</BODY>\n</HTML>\n");
    // Both folders are made even though there is no attachment or picture to put in them.
    EXPECT_TRUE(std::filesystem::is_directory(dir.File("Out_files/attach")));
    EXPECT_TRUE(std::filesystem::is_directory(dir.File("Out_files/img")));
}

TEST(HtmlExport, StyledPage) {
    qbtest::TempDir dir;
    NoteDocument doc;
    // A web address is linked as it stands, with no local file needed. Having a style sheet also
    // changes the layout: the body, title, content and list get qb_ classes, where the plain list
    // uses an inline bold style.
    doc.export_options.css_path = "http://h/s.css";
    // The title goes into TITLE and into the h1. Its markup must be escaped and its line break
    // turned into a space, so "T<1>\nx" becomes "T&lt;1&gt; x" in both places.
    doc.title = "T<1>\nx";
    note(doc, "N1", "", "hi");
    const std::string path = dir.File("Out.html");
    ASSERT_EQ(export_to(doc, path, walk_all(doc)), kSaveOk);
    EXPECT_EQ(qbtest::read_file(path),
              kDeclaration + kHeadLines + "<TITLE>T&lt;1&gt; x</TITLE>\n" + kScript +
                  "<link rel=\"stylesheet\" type=\"text/css\" href=\"http://h/s.css\">\n"
                  "</HEAD>\n<BODY class=\"qb_export_dl\">\n"
                  "\n<div class=\"qb_title\"><h1>T&lt;1&gt; x</h1></div>\n"
                  "<div class=\"qb_content\">\n<DL class=\"qb_level01\">\n"
                  "<DT><A name=\"N1\"></A>N1</DT>\n<DD>\nhi\n</DD>\n</DL>\n</div>\n"
                  "</BODY>\n</HTML>\n");

    // A local style sheet that does not exist: 6, nothing written.
    doc.export_options.css_path = dir.File("none.css");
    EXPECT_EQ(export_to(doc, path, walk_all(doc)), kSaveStyleSheetMissing);
    // The export before this one left a complete page at the same path, so an empty result shows
    // that the failed save does not leave the old page behind.
    EXPECT_EQ(qbtest::read_file(path), "");

    // Embedded.
    qbtest::write_file(dir.File("s.css"), "p { color: red }\n");
    doc.export_options.css_path = dir.File("s.css");
    // Mode 1 copies the text of the style sheet into the page, wrapped in an HTML comment inside
    // the style element, in place of the link line.
    doc.export_options.css_embed_mode = 1;
    ASSERT_EQ(export_to(doc, path, walk_all(doc)), kSaveOk);
    EXPECT_NE(qbtest::read_file(path).find(
                  "<style type=\"text/css\">\n<!--\np { color: red }\n-->\n</style>\n</HEAD>\n"),
              std::string::npos);
}

TEST(HtmlExport, PlainListsAndLinkWarnings) {
    qbtest::TempDir dir;
    NoteDocument doc;
    NoteNode& a = note(doc, "A", "", "go");
    a.rich_text.links.Add(htmltest::link(0, "go", "", "Z"), 0);  // no such note
    note(doc, "A1", "A", "");
    const std::string path = dir.File("p.html");
    ASSERT_EQ(export_to(doc, path, walk_all(doc)), kSaveOk);
    const std::string page = qbtest::read_file(path);
    // The list of A1 sits inside the DD of its parent A, so the inner DL has to close before the
    // outer DD does.
    EXPECT_NE(page.find("<DL>\n<DT style=\"font-weight: bold;\"><A name=\"A\"></A>A</DT>\n<BR>\n"
                        "<DD>\n<A href=\"javascript:;\" onclick=\"LinkWarning()\">go</A><BR>\n"
                        "<DL>\n<DT style=\"font-weight: bold;\"><A name=\"A1\"></A>A1</DT>\n"
                        "<DD>\n<BR>\n<BR>\n</DL>\n</DD>\n</DL>\n"),
              std::string::npos)
        << page;

    // With the warning off, the same link becomes a plain fragment built from the note id,
    // although no note Z exists.
    doc.export_options.link_warning = false;
    ASSERT_EQ(export_to(doc, path, walk_all(doc)), kSaveOk);
    EXPECT_NE(qbtest::read_file(path).find("<A href=\"#Z\">go</A>"), std::string::npos);
}

TEST(HtmlExport, HeadingsAndTableOfContents) {
    qbtest::TempDir dir;
    NoteDocument doc;
    std::string parent;
    // Each note becomes the parent of the next, which gives a chain eight levels deep. HTML has
    // six heading levels, so L6 and L7 go past the last one.
    for (int i = 0; i < 8; ++i) {
        const std::string id = "L" + std::to_string(i);
        note(doc, id, parent);
        parent = id;
    }
    doc.export_options.heading_style = true;
    const std::string path = dir.File("h.html");
    ASSERT_EQ(export_to(doc, path, walk_all(doc)), kSaveOk);
    const std::string page = qbtest::read_file(path);
    EXPECT_NE(page.find("<A name=\"L0\"></A><h1>L0</h1>\n"), std::string::npos);
    EXPECT_NE(page.find("<A name=\"L5\"></A><h6>L5</h6>\n"), std::string::npos);
    // L5 is on the sixth level and gets h6 by right. L7 would need an h8, so the level is held at
    // h6.
    EXPECT_NE(page.find("<A name=\"L7\"></A><h6>L7</h6>\n"), std::string::npos);
    // Headings replace the nested lists completely, so no DL may remain anywhere in the page.
    EXPECT_EQ(page.find("<DL"), std::string::npos);

    NoteDocument toc;
    note(toc, "A", "");
    note(toc, "A1", "A");
    note(toc, "B", "");
    // Depth 1 lists top-level notes only: A is followed directly by B in the expected contents,
    // and A1 is left out. The expected text runs on to the first DL to show that the contents come
    // before the notes.
    toc.export_options.toc_depth = 1;
    ASSERT_EQ(export_to(toc, path, walk_all(toc)), kSaveOk);
    EXPECT_NE(qbtest::read_file(path).find(
                  "<BODY>\n<hr>\n<h1><A name=\"TOC\"></a>Table of contents</h1>\n\n<UL>\n<LI>\n"
                  "<A href=\"#A\">A</A><LI>\n<A href=\"#B\">B</A></LI>\n</UL>\n<hr>\n<DL>"),
              std::string::npos);
}

TEST(HtmlExport, BranchExportHasItsStartNoteAsTitle) {
    qbtest::TempDir dir;
    NoteDocument doc;
    note(doc, "A", "", "intro");
    note(doc, "A1", "A", "one");
    // The walk starts at A, so A takes the place of a document title and its text becomes the
    // intro block. Only A1 is left for the list, and the page title is "A" rather than the file
    // name "b.html".
    DocumentWalk branch = htmltest::walk_of(doc, kWalkBranch, "A");
    const std::string path = dir.File("b.html");
    ASSERT_EQ(export_to(doc, path, branch), kSaveOk);
    EXPECT_EQ(qbtest::read_file(path),
              kDeclaration + kHeadLines + "<TITLE>A</TITLE>\n" + kScript +
                  "</HEAD>\n<BODY>\n<div class=\"qb_title\"><h1><A name=\"A\"></A>A</h1></div>"
                  "<BR>\n<div class=\"qb_intro\">intro</div>\n<BR>\n"
                  "<DL>\n<DT style=\"font-weight: bold;\"><A name=\"A1\"></A>A1</DT>\n<BR>\n"
                  "<DD>\none<BR>\n<BR>\n\n</DD>\n</DL>\n</BODY>\n</HTML>\n");
}

TEST(HtmlExport, FilesBesideThePageStayInTheExportFolder) {
    qbtest::TempDir dir;
    NoteDocument doc;
    doc.export_options.attachment_files = true;
    NoteNode& n = note(doc, "N1", "", "ab");
    // With no title to build a file name from, the attachment is named after its place in the
    // list, here Attachment01.
    AttachmentInfo untitled;
    untitled.data = "first";
    untitled.size = 5;
    AttachmentInfo evil;
    // Each slash becomes an underscore while the dots stay, so this title gives the single file
    // name ".._.._<evil>.sh" and no longer climbs out of the attach folder.
    evil.title = "../../<evil>.sh";
    evil.data = "second";
    evil.size = 6;
    n.attachments = {untitled, evil};
    // A picture takes up one position of its own. With "ab", this one at 1 lies between the
    // letters, b moves to 2, and the next picture at 3 follows b.
    n.rich_text.pictures.Push(htmltest::picture(1, "IMAGEBYTES", "../a/b.png"));
    n.rich_text.pictures.Push(htmltest::picture(3, "JPEGBYTES", "", false));
    const std::string path = dir.File("Page.html");
    ASSERT_EQ(export_to(doc, path, walk_all(doc)), kSaveOk);

    EXPECT_EQ(qbtest::read_file(dir.File("Page_files/attach/Attachment01")), "first");
    EXPECT_EQ(qbtest::read_file(dir.File("Page_files/attach/.._.._<evil>.sh")), "second");
    EXPECT_EQ(qbtest::read_file(dir.File("Page_files/img/.._a_b.png")), "IMAGEBYTES");
    // The number counts pictures, not unnamed ones: this is the second picture, so it is 0002
    // although the first has a name. The false passed above gives it the .jpg ending.
    EXPECT_EQ(qbtest::read_file(dir.File("Page_files/img/Image_0002.jpg")), "JPEGBYTES");
    // From Page_files/attach, "../../" leads back to the temporary folder itself, so a file that
    // escaped that way would still be found by this recursive count. Folders add 0.
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
        files += entry.is_regular_file();
    }
    EXPECT_EQ(files, 5u);  // the page and the four files, nothing elsewhere

    const std::string page = qbtest::read_file(path);
    // The reader sees the attachment's own title, escaped, while href uses the cleaned file name.
    // An attachment without a title shows empty parentheses.
    EXPECT_NE(page.find("<span class=\"qb_attachments\">\n<A title=\"\" "
                        "href=\"Page_files/attach/Attachment01\">Attachment #01 ()</A>\n<BR>\n"
                        "<A title=\"../../&lt;evil&gt;.sh\" "
                        "href=\"Page_files/attach/.._.._<evil>.sh\">Attachment #02 "
                        "(../../&lt;evil&gt;.sh)</A>\n<BR>\n<BR>\n</span>\na"
                        "<img alt=\"\" title=\"../a/b.png\" src=\"Page_files/img/.._a_b.png\">b"
                        "<img alt=\"\" title=\"\" src=\"Page_files/img/Image_0002.jpg\">"),
              std::string::npos)
        << page;
}

// Stands in for the GUI: it tells the exporter where the template folder is and counts the title
// events that come with a text, so the count also shows that the text was in place while the event
// ran.
class TemplateHost : public GuiControllerBase {
  public:
    explicit TemplateHost(std::string dir) : dir_(std::move(dir)) {}
    std::optional<std::string> GetAttachmentDir() override { return dir_; }
    void FireEvent(int event) override {
        if (event == kGuiEventTitleWriting && gui_event_texts().title_text) {
            ++titles;
        }
    }
    int titles = 0;

  private:
    std::string dir_;
};

TEST(HtmlExport, FramesetSite) {
    qbtest::TempDir dir;
    std::filesystem::create_directories(dir.File("tpl/web"));
    // The exporter copies the template's web folder into the site. This marker text lets the test
    // recognise the copy under Site_files/web.
    qbtest::write_file(dir.File("tpl/web/toc.html"), "toc");
    // The document keeps only the address of the host, so the host is declared first and is
    // destroyed after it.
    TemplateHost host(dir.File("tpl"));
    NoteDocument doc;
    doc.controller = &host;
    doc.export_options.frameset = true;
    doc.title = "Site";
    // The slash is dropped from the page's file name, giving AB.html, unlike in attachment names,
    // where it becomes an underscore. The tree still shows "A/B".
    note(doc, "A/B", "", "a");
    note(doc, "C", "A/B", "c").title = "it's \\ \"q\"";
    const std::string path = dir.File("out/Site.html");
    std::filesystem::create_directories(dir.File("out"));
    // The test holds the writer itself, as export_to would destroy it before GetKeptFile could be
    // asked.
    FormatIO_HTML writer;
    writer.export_mode = true;
    writer.report_progress = false;
    ASSERT_EQ(writer.Save(path, walk_all(doc)), kSaveOk);
    EXPECT_EQ(writer.GetKeptFile(), nullptr);  // no file of the site stays open

    const std::string main = qbtest::read_file(path);
    // The main frame opens on the page of the first note in the walk.
    EXPECT_NE(
        main.find("<TITLE>Site</TITLE>\n<frameset rows=\"100,*\" border=0>\n"
                  "\t<frame name=\"nav\" src=\"./Site_files/web/top.html\" frameborder=\"0\">\n"
                  "\t<frameset cols=\"230,*,30\" border=\"4\">\n"
                  "\t\t<frame name=\"tree\"  src=\"./Site_files/web/toc.html\" "
                  "frameborder=\"1\">\n"
                  "\t\t<frame name=\"main\" src=\"./Site_files/notes/AB.html\" "
                  "frameborder=\"0\">\n"),
        std::string::npos)
        << main;
    EXPECT_EQ(main.find("<BODY"), std::string::npos);
    EXPECT_EQ(qbtest::read_file(dir.File("out/Site_files/web/toc.html")), "toc");
    EXPECT_NE(qbtest::read_file(dir.File("out/Site_files/web/top.html"))
                  .find("<center><h1>Site</h1></center>"),
              std::string::npos);
    // Nodes are numbered from 0 in walk order and name their parent by that number, with -1 for
    // the top. C is therefore node 1 under node 0, and the last line selects the first note.
    EXPECT_EQ(qbtest::read_file(dir.File("out/Site_files/web/tree_data.js")),
              "d = new dTree('d');\n\n// nodeId | parentNodeId | nodeName | nodeUrl\n"
              "d.add(0,-1,'A/B','../notes/AB.html');\n"
              "d.add(1,0,'it\\'s \\\\ &quot;q&quot;','../notes/C.html');\n"
              "document.write(d);\ndocument.s(0);\n");
    const std::string page = qbtest::read_file(dir.File("out/Site_files/notes/C.html"));
    EXPECT_EQ(page, kDeclaration +
                        "<HTML>\n<HEAD><meta content=\"text/html;charset=UTF-8\" "
                        "http-equiv=\"Content-Type\">\n<TITLE>it's \\ &quot;q&quot;</TITLE>"
                        "</HEAD>\n<BODY>\nit's \\ &quot;q&quot;<BR>\nc\n</BODY>\n"
                        "</HTML>\n");
    EXPECT_TRUE(File64::Exists(dir.File("out/Site_files/notes/AB.html")));
    EXPECT_EQ(host.titles, 4);  // each title once in the tree and once in its page

    // Without a template folder the site cannot be made.
    NoteDocument plain_host;
    plain_host.export_options.frameset = true;
    EXPECT_EQ(export_to(plain_host, dir.File("x.html"), walk_all(plain_host)), kSaveNoFile);
}

TEST(HtmlExport, FileNames) {
    // Slashes, backslashes and control characters become underscores, and UTF-8 letters pass
    // through. "." and ".." name folders, so they give an empty name, while dots followed by other
    // text are kept.
    const std::pair<const char*, const char*> names[] = {
        {"a.png", "a.png"},
        {"../x", ".._x"},
        {"a\\b/c", "a_b_c"},
        {"..", ""},
        {".", ""},
        {"", ""},
        {"tab\there", "tab_here"},
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
    };
    for (const auto& [name, safe] : names) {
        EXPECT_EQ(safe_export_file_name(name), safe) << name;
    }
    const std::string long_name(150, 'a');
    // The limit is 200 bytes. The input has 150 + 2 + 150 = 302, and the cut falls among the last
    // letters, so the full 200 are used.
    EXPECT_EQ(safe_export_file_name(long_name + "\xC3\xA9" + long_name).size(), 200u);
    // Here the two-byte letter covers bytes 199 and 200, so a cut at 200 would split it. It is
    // dropped whole, which leaves 199.
    EXPECT_EQ(safe_export_file_name(std::string(199, 'a') + "\xC3\xA9").size(), 199u);

    // The path, a final ".part" and then ".html" are removed before "_files" is added, so a page
    // saved under a temporary name shares the folder of the finished page.
    EXPECT_EQ(export_folder_name("/web/Notes.html.part"), "Notes_files");
    EXPECT_EQ(export_folder_name("/web/Notes.html"), "Notes_files");
    EXPECT_EQ(export_folder_name("Notes"), "Notes_files");
}

}  // namespace
