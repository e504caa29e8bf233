# The Hub client's tests run a server of their own.
target_link_libraries(test_hf_downloader PRIVATE kelvamoor_test_server)
