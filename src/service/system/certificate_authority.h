// The clinic's own certificate authority and the server certificate it
// issues for the HTTPS listener.
//
// The certificate folder (the data folder's "tls", 0700) holds
//   clinic-ca.crt  the authority's certificate (PEM, 0644)
//   clinic-ca.key  its private key (SEC 1 "EC PRIVATE KEY" PEM, 0600)
//   server.crt     the server certificate (PEM, 0644)
//   server.key     its private key (SEC 1 PEM, 0600)
// Keys are ECDSA on P-256; serial numbers are random below 2^128.
//
// The authority ("<clinic> — Corvantile", organisation the clinic, CA with
// path length 0, signing certificates and CRLs) lasts 3,650 days and is
// kept while more than 30 days of it remain; unreadable files are replaced
// by a new authority, and so are a certificate and key that do not belong
// together. The server certificate (the clinic's name, server
// authentication, every host as a DNS or IP subject alternative name in
// list order) lasts 730 days and is kept while it has at least 30 days
// left, covers every host (DNS names ignoring case), was signed by the
// current authority and has its own key beside it; otherwise a new one is
// issued. Both start an hour before now.
//
// Devices install clinic-ca.crt once; a new server certificate needs
// nothing new on them, a new authority does.
//
// Threads: runs once at start; not for concurrent use on one folder.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/timeutil.h"

namespace corv::service {

struct CertificatePaths {
  std::string cert;  // server.crt
  std::string key;   // server.key
  std::string ca;    // clinic-ca.crt
};

// Makes sure the folder holds a usable authority and server certificate for
// hosts. Errors: "preparing the certificate folder: ...", "creating the
// clinic's key: ...", "creating the clinic's authority: ...", "creating the
// server key: ...", "issuing the server certificate: ...", "saving the
// certificate: ...", "saving the key: ...", "generating a serial number:
// ...".
Result<CertificatePaths> EnsureCertificates(const std::string& dir, const std::string& clinic_name,
                                            const std::vector<std::string>& hosts, Time now);

// The names and addresses under which the clinic's computers reach this
// one: "localhost", "127.0.0.1", "::1"; the host name and the host name
// with ".local" (when it can be read); then every interface address that is
// neither loopback nor link-local, in the system's order.
std::vector<std::string> LocalHosts();

}  // namespace corv::service
