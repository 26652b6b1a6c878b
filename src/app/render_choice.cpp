/*
 * Reads the name of the OpenGL renderer through a throwaway context and switches Qt Quick to
 * software drawing when that name is a known processor rasterizer.
 */
#include "app/render_choice.h"

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QtGlobal>

namespace kelvo {

bool is_software_opengl(const QString& renderer) {
    // Matches part of the name in either case, so "GDI Generic" is found by "gdi generic".
    for (const char* name : {"llvmpipe", "softpipe", "swrast", "software rasterizer", "gdi generic"})
        if (renderer.contains(QLatin1String(name), Qt::CaseInsensitive)) return true;
    return false;
}

namespace {

QString opengl_renderer() {
    QOpenGLContext context;
    // Any failure on the way gives an empty name, which matches nothing and leaves Qt's default
    // renderer in place.
    if (!context.create()) return {};
    QOffscreenSurface surface;
    surface.setFormat(context.format());
    surface.create();
    // glGetString needs a current context, hence the offscreen surface.
    if (!surface.isValid() || !context.makeCurrent(&surface)) return {};
    const auto* text = context.functions()->glGetString(GL_RENDERER);
    const QString renderer = text ? QString::fromLatin1(reinterpret_cast<const char*>(text)) : QString();
    context.doneCurrent();
    return renderer;
}

}  // namespace

void choose_renderer() {
    if (qEnvironmentVariableIsSet("QT_QUICK_BACKEND") || qEnvironmentVariableIsSet("QSG_RHI_BACKEND"))
        return;
    if (is_software_opengl(opengl_renderer()))
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
}

}  // namespace kelvo
