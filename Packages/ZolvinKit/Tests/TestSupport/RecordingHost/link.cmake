target_link_libraries(ZolvinRecordingHost PUBLIC ZolvinPlatform GTest::gtest)
