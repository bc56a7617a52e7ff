// The app's tests run in one QApplication on the offscreen platform, with the main dispatch queue
// served from Qt's event loop as in the app.

#include "app/MainQueueNotifier.hpp"

#include <QApplication>
#include <cstdlib>
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::testing::InitGoogleTest(&argc, argv);
    QApplication application(argc, argv);
    MainQueueNotifier mainQueue;
    return RUN_ALL_TESTS();
}
