// Declarations the AppKit painter uses that GNUstep lacks: CoreGraphics display and drawing
// calls, CoreFoundation data, libdispatch's main queue and a few newer
// AppKit properties, with the signatures Apple documents. Included before everything else by
// the compile-only check of main_macos.mm (scripts/check-macos-painter.sh); never linked.
#pragma once

#import <AppKit/AppKit.h>
#import <Foundation/Foundation.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// CoreGraphics: on Apple systems NSRect, NSSize and NSPoint are these.
typedef NSRect CGRect;
typedef NSSize CGSize;
typedef NSPoint CGPoint;
typedef uint32_t CGDirectDisplayID;
typedef int32_t CGError;
enum { kCGErrorSuccess = 0 };
typedef float CGGammaValue;
typedef uint32_t CGBitmapInfo;
enum { kCGImageAlphaNoneSkipLast = 5 };
typedef int32_t CGColorRenderingIntent;
enum { kCGRenderingIntentDefault = 0 };
typedef int32_t CGInterpolationQuality;
enum { kCGInterpolationNone = 1 };
typedef struct CGColorSpace* CGColorSpaceRef;
typedef struct CGDataProvider* CGDataProviderRef;
typedef struct CGImage* CGImageRef;

CGRect CGRectMake(CGFloat x, CGFloat y, CGFloat width, CGFloat height);
CGSize CGDisplayScreenSize(CGDirectDisplayID display);
size_t CGDisplayPixelsWide(CGDirectDisplayID display);
size_t CGDisplayPixelsHigh(CGDirectDisplayID display);
CGError CGGetDisplayTransferByTable(CGDirectDisplayID display, uint32_t capacity,
                                    CGGammaValue* redTable, CGGammaValue* greenTable,
                                    CGGammaValue* blueTable, uint32_t* sampleCount);
CGDataProviderRef CGDataProviderCreateWithCFData(const struct __CFData* data);
void CGDataProviderRelease(CGDataProviderRef provider);
CGImageRef CGImageCreate(size_t width, size_t height, size_t bitsPerComponent, size_t bitsPerPixel,
                         size_t bytesPerRow, CGColorSpaceRef space, CGBitmapInfo bitmapInfo,
                         CGDataProviderRef provider, const CGFloat* decode, bool shouldInterpolate,
                         CGColorRenderingIntent intent);
void CGImageRelease(CGImageRef image);
void CGContextSaveGState(CGContextRef c);
void CGContextRestoreGState(CGContextRef c);
void CGContextAddEllipseInRect(CGContextRef c, CGRect rect);
void CGContextClip(CGContextRef c);
void CGContextSetInterpolationQuality(CGContextRef c, CGInterpolationQuality quality);
void CGContextTranslateCTM(CGContextRef c, CGFloat tx, CGFloat ty);
void CGContextScaleCTM(CGContextRef c, CGFloat sx, CGFloat sy);
void CGContextDrawTiledImage(CGContextRef c, CGRect rect, CGImageRef image);

// CoreFoundation data.
typedef const struct __CFData* CFDataRef;
typedef const void* CFTypeRef;
CFDataRef CFDataCreate(const void* allocator, const uint8_t* bytes, long length);
void CFRelease(CFTypeRef cf);

// libdispatch (a macro over a global on Apple systems; a function here).
typedef struct dispatch_queue_s* dispatch_queue_t;
dispatch_queue_t dispatch_get_main_queue(void);
void dispatch_async(dispatch_queue_t queue, void (^block)(void));

#ifdef __cplusplus
}
#endif

@class CALayer;  // QuartzCore/QuartzCore.h here

// AppKit properties newer than GNUstep's headers.
enum { NSEventModifierFlagShift = NSShiftKeyMask };
@interface NSColorSpace (AppleCompat)
@property(readonly) CGColorSpaceRef CGColorSpace;
@end
@interface NSScreen (AppleCompat)
@property(readonly, copy) NSString* localizedName;
@property(readonly, strong) NSColorSpace* colorSpace;
@end
@interface NSWindow (AppleCompat)
@property(strong) NSColorSpace* colorSpace;
@end
@interface NSView (AppleCompat)
@property(strong) CALayer* layer;
@end
@interface NSApplication (AppleCompat)
@property NSApplicationActivationPolicy activationPolicy;
@end
