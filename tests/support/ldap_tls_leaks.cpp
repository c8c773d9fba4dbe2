// Linked only into the programs of the tests that open LDAP connections over
// TLS with a client identity (see tests/CMakeLists.txt).
//
// libldap 2.5 keeps a handle's client certificate and key (the DER copies and
// the GnuTLS objects made from them) past ldap_unbind_ext; LeakSanitizer is
// told to let those go and nothing else. Telling them apart needs the stack
// through the libraries, which are built without frame pointers, so CTest
// runs these tests with the slow unwinder for allocation stacks
// (fast_unwind_on_malloc=0). Every other test keeps the fast one, the other
// tests of the same programs too: the slow unwinder on every allocation made
// them several times slower.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:ldap_pvt_tls_set_option\n"
         "leak:gnutls_x509_privkey_init\n"
         "leak:gnutls_x509_crt_list_import\n";
}
