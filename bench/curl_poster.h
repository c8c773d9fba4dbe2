// The plain-libcurl baseline of the user-platform benchmarks: one easy handle
// (one keep-alive connection) posting prepared JSON bodies to one address and
// throwing the answers away.
#pragma once

#include <curl/curl.h>

#include <string>

namespace tavix::bench {

class CurlJsonPoster {
 public:
  explicit CurlJsonPoster(const std::string& url) : url_(url) {
    headers_ = curl_slist_append(headers_, "Content-Type: application/json");
    headers_ = curl_slist_append(headers_, "Accept: application/json");
    curl_easy_setopt(h_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, Discard);
    curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
  }
  ~CurlJsonPoster() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(h_);
  }
  CurlJsonPoster(const CurlJsonPoster&) = delete;
  CurlJsonPoster& operator=(const CurlJsonPoster&) = delete;

  // Posts `body`, which must outlive the call; false when the exchange failed.
  bool Post(const std::string& body) {
    curl_easy_setopt(h_, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    return curl_easy_perform(h_) == CURLE_OK;
  }
  // The status of the last answer (0 when none came).
  long status() const {
    long status = 0;
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }

 private:
  static size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

  const std::string url_;
  CURL* h_ = curl_easy_init();
  curl_slist* headers_ = nullptr;
};

}  // namespace tavix::bench
