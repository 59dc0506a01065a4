#pragma once
// The threads that take slow steps off the io thread: one pool per kind of
// step, so that no kind waits behind another. An upload's flush never waits
// behind a thumbnail of a huge image or the removal of a big tree, and
// thumbnails are made one at a time, which bounds the memory their decoding
// takes to that of one image.

#include <boost/asio/thread_pool.hpp>

namespace zolvin::service {

struct Workers {
    // fdatasync of finished uploads: short, and what a client waits for.
    boost::asio::thread_pool flush{2};
    // Removing folder trees.
    boost::asio::thread_pool removal{1};
    // Decoding images for thumbnails.
    boost::asio::thread_pool thumbnails{1};

    // Waits for every job under way; they only post back to the io thread.
    void join() {
        flush.join();
        removal.join();
        thumbnails.join();
    }
};

}  // namespace zolvin::service
