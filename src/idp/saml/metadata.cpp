#include "idp/saml/metadata.h"

#include "lib/saml/xml_decode.h"
#include "lib/saml/xml_reader.h"

namespace tavix::idp::saml {

namespace xmldec = ::tavix::saml::xmldec;

Result<EntityDescriptor> ParseMetadata(std::string_view xml) {
  auto doc = ::tavix::saml::ReadXml(xml);
  if (!doc) return Fail(doc.error());
  const xmlNode* root = ::tavix::saml::RootElement(*doc);
  EntityDescriptor out;
  out.EntityID = xmldec::AttrOr(root, "entityID");
  // One descriptor is kept: a later element of the name fills the same record.
  for (const xmlNode* d : xmldec::Children(root)) {
    if (xmldec::LocalName(d) != "IDPSSODescriptor") continue;
    for (const xmlNode* c : xmldec::Children(d)) {
      if (xmldec::LocalName(c) != "SingleSignOnService") continue;
      out.IDPSSODescriptor.SingleSignOnServices.push_back(
          {xmldec::AttrOr(c, "Binding"), xmldec::AttrOr(c, "Location")});
    }
  }
  return out;
}

}  // namespace tavix::idp::saml
