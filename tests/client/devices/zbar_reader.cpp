/*
 * Decodes one picture by playing it as a one-frame video: the pixels are copied into a buffer,
 * pushed into a GStreamer pipeline, and the answer is read from the pipeline's message bus. Format
 * and size are set on the source before the buffer goes in, and the end of the stream follows the
 * buffer at once, so that the wait on the bus ends even when no code is found.
 */
#include "zbar_reader.h"

#include <gst/gst.h>

#include <cstring>
#include <vector>

namespace talvoro::test {

std::string ReadQrWithZbar(const uint8_t* rgb, int width, int height, size_t row_bytes)
{
    gst_init(nullptr, nullptr);
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch("appsrc name=src ! videoconvert ! zbar ! fakesink", &error);
    if (!pipeline) {
        if (error)
            g_error_free(error);
        return {};
    }
    GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "RGB", "width", G_TYPE_INT, width,
                                        "height", G_TYPE_INT, height, "framerate", GST_TYPE_FRACTION, 1, 1, nullptr);
    g_object_set(src, "caps", caps, "format", GST_FORMAT_TIME, nullptr);
    gst_caps_unref(caps);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);

    // GStreamer's RGB rows are 4-byte aligned; repack when the caller's differ.
    const size_t stride = (size_t(width) * 3 + 3) / 4 * 4;
    // A width of 5 gives 15 bytes of pixels and a stride of 16; the padding byte stays zero.
    std::vector<uint8_t> frame(stride * size_t(height), 0);
    for (int y = 0; y < height; ++y)
        std::memcpy(frame.data() + size_t(y) * stride, rgb + size_t(y) * row_bytes, size_t(width) * 3);
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, frame.size(), nullptr);
    gst_buffer_fill(buffer, 0, frame.data(), frame.size());
    GST_BUFFER_PTS(buffer) = 0;
    GST_BUFFER_DURATION(buffer) = GST_SECOND;
    GstFlowReturn flow;
    g_signal_emit_by_name(src, "push-buffer", buffer, &flow);
    // The push-buffer signal takes its own reference, so the caller's must still be dropped.
    gst_buffer_unref(buffer);
    g_signal_emit_by_name(src, "end-of-stream", &flow);

    std::string symbol;
    GstBus* bus = gst_element_get_bus(pipeline);
    for (;;) {
        GstMessage* m = gst_bus_timed_pop_filtered(
            bus, 10 * GST_SECOND, GstMessageType(GST_MESSAGE_ELEMENT | GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
        // Ten seconds without a matching message end the wait with an empty symbol.
        if (!m)
            break;
        bool done = GST_MESSAGE_TYPE(m) != GST_MESSAGE_ELEMENT;
        if (const GstStructure* s = gst_message_get_structure(m);
            !done && s && gst_structure_has_name(s, "barcode")) {
            if (const char* text = gst_structure_get_string(s, "symbol"))
                symbol = text;
            done = true;
        }
        gst_message_unref(m);
        if (done)
            break;
    }
    gst_object_unref(bus);
    // An element must be back in the NULL state before its last reference goes.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(src);
    gst_object_unref(pipeline);
    return symbol;
}

}  // namespace talvoro::test
