// Where the cloud directories' clients send their requests, and how long
// each request may take.
#pragma once

#include <chrono>
#include <string>

namespace tavix::importer::cloud {

struct CloudClientOptions {
  // Origins of the Google Workspace directory API ("/admin/directory/v1/...")
  // and of the People API ("/v1/people/..."); https only.
  std::string google_directory_base = "https://admin.googleapis.com";
  std::string google_people_base = "https://people.googleapis.com";
  // Microsoft Graph's origin ("/v1.0/..."); https only. Next-page links are
  // followed only on this origin.
  std::string graph_base = "https://graph.microsoft.com";
  // Trusted CAs in place of the system's store (tests).
  std::string ca_file;
  // The limit of each request; the caller's context may end it sooner.
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
};

}  // namespace tavix::importer::cloud
