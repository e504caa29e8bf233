# Streamed conversions run against a Hub of their own.
target_link_libraries(test_hub_stream PRIVATE kelvamoor_test_server)
