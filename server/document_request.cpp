#include "server/document_request.h"

#include "net/http_header.h"
#include "net/http_message.h"
#include "server/route_support.h"

bool read_document_request(const xHttpRequest& request, xHttpResponse& response,
                           rapidjson::Document& json) {
    if (!authenticate_request(request, kAccessSession)) {
        response.header.SetStatusCode(401);
        return false;
    }
    return parse_json_body(request, response, json);
}

bool get_document_selector(const rapidjson::Value& json, DocumentSelector& selector) {
    return get_int32_member(json, "id", selector.id) &&
           get_string_member(json, "password", selector.password);
}

void set_html_reply(const xHttpRequest& request, xHttpResponse& response, const std::string& text) {
    response.SetEncodedBody(text, get_accept_encoding(request));
    response.header.AddContentType("text/html");
}
