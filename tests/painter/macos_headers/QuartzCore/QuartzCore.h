// What the AppKit painter uses of QuartzCore, with the declarations Apple documents, for the
// compile-only check of main_macos.mm against GNUstep (which has no QuartzCore). Never linked.
#pragma once
#import <Foundation/Foundation.h>

typedef NSString* CALayerContentsFormat;
extern NSString* const kCAContentsFormatRGBA8Uint;
extern NSString* const kCAContentsFormatRGBA16Float;

@interface CALayer : NSObject
@property(copy) CALayerContentsFormat contentsFormat;
@end

@interface CATransaction : NSObject
+ (void)begin;
+ (void)commit;
+ (void)flush;
+ (void)setDisableActions:(BOOL)flag;
@end
