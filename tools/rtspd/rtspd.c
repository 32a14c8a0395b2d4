/* rtspd: a small RTSP server on the GStreamer RTSP server library, the
 * independent peer of the RTSP client's tests and a source for demos.
 *
 *   rtspd [--port N] [--user U --password P [--auth basic|digest]]
 *         [--transport tcp|udp|both] [--timeout S]
 *         --mount /path "launch line" [--mount ...]
 *
 * Listens on 127.0.0.1 only. Port 0 (the default) takes a free port; the
 * port in use is printed as "port N" on stdout once the server listens.
 * Each launch line is a gst-launch description whose payloaders are named
 * pay0, pay1, ... in brackets, e.g.
 *   "( videotestsrc is-live=true ! x264enc ! rtph264pay name=pay0 pt=96 )".
 * Every client gets its own pipeline, so a file plays from its start.
 * SIGTERM or SIGINT ends it. */
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>
#include <glib-unix.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static gboolean quit(gpointer loop)
{
    g_main_loop_quit(loop);
    return G_SOURCE_REMOVE;
}

static guint session_timeout;

/* Shorter session time-outs let tests see the client's keep-alive. */
static void on_new_session(GstRTSPClient *client, GstRTSPSession *session, gpointer data)
{
    (void)client;
    (void)data;
    if (session_timeout > 0)
        gst_rtsp_session_set_timeout(session, session_timeout);
}

static void on_client_connected(GstRTSPServer *server, GstRTSPClient *client, gpointer data)
{
    (void)server;
    (void)data;
    g_signal_connect(client, "new-session", G_CALLBACK(on_new_session), NULL);
}

static int usage(void)
{
    fprintf(stderr, "usage: rtspd [--port N] [--user U --password P [--auth basic|digest]]\n"
                    "             [--transport tcp|udp|both] [--timeout S] --mount /path \"launch line\" ...\n");
    return 2;
}

int main(int argc, char **argv)
{
    const char *port = "0", *user = NULL, *password = NULL, *auth_kind = "basic", *transport = "both";
    const char *mounts[64][2];
    int mount_count = 0;

    gst_init(&argc, &argv);
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (strcmp(a, "--mount") == 0 && i + 2 < argc) {
            if (mount_count == 64)
                return usage();
            mounts[mount_count][0] = argv[i + 1];
            mounts[mount_count][1] = argv[i + 2];
            mount_count++;
            i += 2;
        } else if (i + 1 < argc && strcmp(a, "--port") == 0) {
            port = argv[++i];
        } else if (i + 1 < argc && strcmp(a, "--user") == 0) {
            user = argv[++i];
        } else if (i + 1 < argc && strcmp(a, "--password") == 0) {
            password = argv[++i];
        } else if (i + 1 < argc && strcmp(a, "--auth") == 0) {
            auth_kind = argv[++i];
        } else if (i + 1 < argc && strcmp(a, "--transport") == 0) {
            transport = argv[++i];
        } else if (i + 1 < argc && strcmp(a, "--timeout") == 0) {
            session_timeout = (guint)strtoul(argv[++i], NULL, 10);
        } else {
            return usage();
        }
    }
    if (mount_count == 0 || (user == NULL) != (password == NULL))
        return usage();

    GstRTSPLowerTrans protocols;
    if (strcmp(transport, "tcp") == 0)
        protocols = GST_RTSP_LOWER_TRANS_TCP;
    else if (strcmp(transport, "udp") == 0)
        protocols = GST_RTSP_LOWER_TRANS_UDP;
    else if (strcmp(transport, "both") == 0)
        protocols = GST_RTSP_LOWER_TRANS_TCP | GST_RTSP_LOWER_TRANS_UDP;
    else
        return usage();

    GstRTSPServer *server = gst_rtsp_server_new();
    gst_rtsp_server_set_address(server, "127.0.0.1");
    gst_rtsp_server_set_service(server, port);
    g_signal_connect(server, "client-connected", G_CALLBACK(on_client_connected), NULL);

    if (user != NULL) {
        GstRTSPAuth *auth = gst_rtsp_auth_new();
        GstRTSPToken *token =
            gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING, "viewer", NULL);
        if (strcmp(auth_kind, "digest") == 0) {
            gst_rtsp_auth_add_digest(auth, user, password, token);
            gst_rtsp_auth_set_supported_methods(auth, GST_RTSP_AUTH_DIGEST);
        } else if (strcmp(auth_kind, "basic") == 0) {
            gchar *basic = gst_rtsp_auth_make_basic(user, password);
            gst_rtsp_auth_add_basic(auth, basic, token);
            g_free(basic);
            gst_rtsp_auth_set_supported_methods(auth, GST_RTSP_AUTH_BASIC);
        } else {
            return usage();
        }
        gst_rtsp_token_unref(token);
        gst_rtsp_server_set_auth(server, auth);
        g_object_unref(auth);
    }

    GstRTSPMountPoints *points = gst_rtsp_server_get_mount_points(server);
    for (int i = 0; i < mount_count; i++) {
        GstRTSPMediaFactory *factory = gst_rtsp_media_factory_new();
        gst_rtsp_media_factory_set_launch(factory, mounts[i][1]);
        gst_rtsp_media_factory_set_protocols(factory, protocols);
        if (user != NULL)
            gst_rtsp_media_factory_add_role(factory, "viewer", GST_RTSP_PERM_MEDIA_FACTORY_ACCESS, G_TYPE_BOOLEAN,
                                            TRUE, GST_RTSP_PERM_MEDIA_FACTORY_CONSTRUCT, G_TYPE_BOOLEAN, TRUE, NULL);
        gst_rtsp_mount_points_add_factory(points, mounts[i][0], factory);
    }
    g_object_unref(points);

    GMainLoop *loop = g_main_loop_new(NULL, FALSE);
    if (gst_rtsp_server_attach(server, NULL) == 0) {
        fprintf(stderr, "rtspd: cannot listen on 127.0.0.1:%s\n", port);
        return 1;
    }
    printf("port %d\n", gst_rtsp_server_get_bound_port(server));
    fflush(stdout);

    g_unix_signal_add(SIGTERM, quit, loop);
    g_unix_signal_add(SIGINT, quit, loop);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    g_object_unref(server);
    return 0;
}
