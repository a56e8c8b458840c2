// Contract of the event log and debugger output as Windows programs use them.
#include <windows.h>

#include <gtest/gtest.h>

TEST(EventLog, RegisterReportDeregister) {
    // A null server name registers the source on the local machine.
    HANDLE source = RegisterEventSourceW(nullptr, L"QvEventLogContract");
    ASSERT_NE(source, nullptr);
    LPCWSTR strings[] = {L"first line"};
    BYTE data[] = {1, 2, 3};
    // Event id 4 with one insertion string and three bytes of raw data; category 0 and no user
    // SID.
    EXPECT_TRUE(ReportEventW(source, EVENTLOG_WARNING_TYPE, 0, 4, nullptr, 1, sizeof data, strings, data));
    // With no strings and no data, both counts are 0 and both arrays are null.
    EXPECT_TRUE(ReportEventW(source, EVENTLOG_INFORMATION_TYPE, 0, 3, nullptr, 0, 0, nullptr, nullptr));
    EXPECT_TRUE(DeregisterEventSource(source));
}

TEST(EventLog, TypesHaveTheirWindowsValues) {
    EXPECT_EQ(EVENTLOG_SUCCESS, 0);
    EXPECT_EQ(EVENTLOG_ERROR_TYPE, 1);
    EXPECT_EQ(EVENTLOG_WARNING_TYPE, 2);
    EXPECT_EQ(EVENTLOG_INFORMATION_TYPE, 4);
    EXPECT_EQ(EVENTLOG_AUDIT_SUCCESS, 8);
    EXPECT_EQ(EVENTLOG_AUDIT_FAILURE, 16);
}

TEST(DebuggerOutput, AcceptsWideAndNarrowText) {
    OutputDebugStringW(L"wide line\r\n");
    OutputDebugStringA("narrow line\r\n");
    // The text is not read back. The test only issues both calls and expects no debugger to be
    // attached.
    EXPECT_FALSE(IsDebuggerPresent());
}
