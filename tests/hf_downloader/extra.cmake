# The Hub client's tests run an HTTPS server of their own.
find_package(OpenSSL REQUIRED)
find_package(Threads REQUIRED)
target_link_libraries(test_hf_downloader PRIVATE OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
