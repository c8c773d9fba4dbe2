// The field tables of this folder's records, built once here.

#include "gateway/rest/cloud_api.h"
#include "gateway/rest/zorvo_types.h"

namespace tavix::rest {

TAVIX_API_SCHEMA(DirectoryOauthFetchRespToken);
TAVIX_API_SCHEMA(DirectoryOauthFetchResp);
TAVIX_API_SCHEMA(UserCertificate);
TAVIX_API_SCHEMA(UserCertificateCreateParams);
TAVIX_API_SCHEMA(RoleAttributes);
TAVIX_API_SCHEMA(ConsoleGroupInfo);
TAVIX_API_SCHEMA(Hardware);
TAVIX_API_SCHEMA(Wan);
TAVIX_API_SCHEMA(NetworkAddress);
TAVIX_API_SCHEMA(AssociatedInterfaces);
TAVIX_API_SCHEMA(Network);
TAVIX_API_SCHEMA(Location);
TAVIX_API_SCHEMA(LcmSettings);
TAVIX_API_SCHEMA(LedSettings);
TAVIX_API_SCHEMA(NightMode);
TAVIX_API_SCHEMA(FirmwareDownload);
TAVIX_API_SCHEMA(Memory);
TAVIX_API_SCHEMA(PortStatus);
TAVIX_API_SCHEMA(Ports);
TAVIX_API_SCHEMA(UpdateSchedule);
TAVIX_API_SCHEMA(IspInfo);
TAVIX_API_SCHEMA(Cpu);
TAVIX_API_SCHEMA(SfpPort);
TAVIX_API_SCHEMA(ZorvoInfo);

}  // namespace tavix::rest
