#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <span>

namespace Vorn::Platform::Curl {

// Certificate authorities trusted for one client in addition to the system's store.
// libcurl can only replace its bundle (CURLOPT_CAINFO, CURLOPT_CAINFO_BLOB), so these are
// added to the verification store of every TLS context libcurl sets up, after it has
// loaded the system's bundle into that store.
class CurlCertificateAuthorities {
 public:
  // Every certificate of the PEM text; ArgumentException when it holds none or is malformed.
  explicit CurlCertificateAuthorities(std::span<const std::uint8_t> pem);
  ~CurlCertificateAuthorities();
  CurlCertificateAuthorities(const CurlCertificateAuthorities&) = delete;
  CurlCertificateAuthorities& operator=(const CurlCertificateAuthorities&) = delete;

  // Makes transfers of `easy` trust these authorities too; `this` must outlive them.
  CURLcode ApplyTo(CURL* easy) const;

 private:
  struct Certificates;
  std::unique_ptr<Certificates> certificates_;
};

}  // namespace Vorn::Platform::Curl
