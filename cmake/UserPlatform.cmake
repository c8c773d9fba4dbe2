# The substitute user platform as a program (tests/support/user_platform_main),
# for trying the service on one machine. With the tests it is one of their
# helper programs; without them (the release flavour) it is built here from
# the same sources, beside the service binary, so a try-out needs one tree.
find_package(GTest REQUIRED)
set(up_srcs
  "${CMAKE_SOURCE_DIR}/tests/support/user_platform_main.cpp"
  "${CMAKE_SOURCE_DIR}/tests/support/user_platform.cpp"
  "${CMAKE_SOURCE_DIR}/tests/support/http_test_server.cpp")
add_executable(user_platform_main ${up_srcs})
tavix_used_libraries(up_used ${up_srcs})
target_include_directories(user_platform_main PRIVATE "${CMAKE_SOURCE_DIR}/tests" "${CMAKE_SOURCE_DIR}/src")
# The substitute reports a broken set-up through GoogleTest's assertions.
target_link_libraries(user_platform_main PRIVATE ${up_used} tavix_yaml GTest::gtest Threads::Threads
  OpenSSL::SSL OpenSSL::Crypto)
target_compile_options(user_platform_main PRIVATE ${TAVIX_WARNINGS})

# The tests' SAML identity provider as a program (tests/support/saml_signer_main),
# for trying sign-on by hand beside the substitute.
set(signer_srcs
  "${CMAKE_SOURCE_DIR}/tests/support/saml_signer_main.cpp"
  "${CMAKE_SOURCE_DIR}/tests/support/saml_documents.cpp"
  "${CMAKE_SOURCE_DIR}/tests/support/process.cpp")
add_executable(saml_signer_main ${signer_srcs})
tavix_used_libraries(signer_used ${signer_srcs})
target_include_directories(saml_signer_main PRIVATE "${CMAKE_SOURCE_DIR}/tests" "${CMAKE_SOURCE_DIR}/src")
target_link_libraries(saml_signer_main PRIVATE ${signer_used} GTest::gtest Threads::Threads fmt::fmt)
target_compile_options(saml_signer_main PRIVATE ${TAVIX_WARNINGS})
