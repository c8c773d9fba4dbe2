/*
 * Checks that ReadXml takes ordinary UTF-8 documents and refuses those that are too large, in
 * another encoding, malformed or carrying a document type declaration. The last group gets the
 * most attention: entity expansion, local files and external DTDs must all be stopped by the
 * declaration, and a listening socket shows that nothing was fetched.
 */
#include "lib/saml/xml_reader.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libxml/tree.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "support/temp_dir.h"

namespace tavix::saml {
namespace TAVIX_TEST_UNIT {

TEST(XmlReaderTest, ReadsPlainUtf8Documents) {
  // The attribute holds a two-byte UTF-8 character, and the encoding is named in lower case, which
  // must count as UTF-8 too.
  auto doc = ReadXml("<?xml version=\"1.0\" encoding=\"utf-8\"?><a x=\"\xc3\xa9\">t</a>");
  ASSERT_TRUE(doc.has_value()) << doc.error().Text();
  EXPECT_STREQ(reinterpret_cast<const char*>(RootElement(*doc)->name), "a");
}

TEST(XmlReaderTest, RefusesWhatIsOutsideTheLimits) {
  // The content alone fills the limit, so the two tags put the document seven bytes over it.
  const std::string big = "<a>" + std::string(kMaxXmlBytes, 'x') + "</a>";
  const std::pair<std::string, std::string_view> cases[] = {
      {big, "exceeds the limit"},
      {"<a>\xff</a>", "not UTF-8"},
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a/>", "only UTF-8"},
      {"<a><b></a>", "XML syntax error"},
      {"", "XML syntax error"},
      {"<!DOCTYPE a><a/>", "document type declaration"},
  };
  for (const auto& [text, message] : cases) {
    auto doc = ReadXml(text);
    // Shortens the text in the failure message, since the first case is as long as the size limit.
    ASSERT_FALSE(doc.has_value()) << text.substr(0, 60);
    EXPECT_NE(doc.error().Text().find(message), std::string::npos) << doc.error().Text();
  }
}

TEST(XmlReaderTest, RefusesBillionLaughsAndLocalFileEntities) {
  testing::TempDir dir("saml-xml");
  // The temporary stream is closed at the end of the statement, so the file is complete before any
  // document refers to it.
  std::ofstream(dir.File("secret.txt")) << "top secret";
  // Fully expanded this is 100 times "lol", 300 characters. That is far too little to trip a size
  // limit, so the refusal must rest on the declaration.
  const std::string laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">"
      "<!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">"
      "<!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">]>"
      "<lolz>&lol3;</lolz>";
  const std::string file_entity =
      "<!DOCTYPE r [<!ENTITY s SYSTEM \"file://" + dir.File("secret.txt") + "\">]><r>&s;</r>";
  for (const std::string& text : {laughs, file_entity}) {
    auto doc = ReadXml(text);
    ASSERT_FALSE(doc.has_value());
    EXPECT_EQ(doc.error().Text(), "XML document carries a document type declaration");
  }
}

TEST(XmlReaderTest, NeverFetchesAnExternalDtd) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in `addr` is still zero, so the system picks a free one; getsockname below reads back
  // which.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Once the socket listens, the system completes incoming connections by itself and queues them.
  // An attempt made during the reads would therefore leave a trace without any thread accepting.
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);

  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x.dtd";
  for (const std::string& text : {"<?xml version=\"1.0\"?><!DOCTYPE r SYSTEM \"" + url + "\"><r/>",
                                  "<!DOCTYPE r [<!ENTITY e SYSTEM \"" + url + "\">]><r>&e;</r>"}) {
    EXPECT_FALSE(ReadXml(text).has_value());
  }
  // The reading is over: anything it had sent would be waiting in the queue.
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  // With the socket set to non-blocking, accept fails at once on an empty queue instead of
  // waiting. A result of zero or more would mean that the reader had connected.
  EXPECT_LT(::accept(fd, nullptr, nullptr), 0);
  ::close(fd);
}

}  // namespace
}  // namespace tavix::saml
