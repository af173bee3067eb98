// A small OpenAPI 2.0 viewer: lists the operations by tag, shows their models with the
// references resolved, and lets the reader send a request to the running service.
var ApiViewer = (function () {
  "use strict";

  function el(tag, attrs, children) {
    var node = document.createElement(tag);
    Object.keys(attrs || {}).forEach(function (k) { node.setAttribute(k, attrs[k]); });
    (children || []).forEach(function (c) {
      node.appendChild(typeof c === "string" ? document.createTextNode(c) : c);
    });
    return node;
  }

  // An example value of a schema, following references (each at most once per branch).
  function example(schema, defs, seen) {
    if (!schema) return null;
    if (schema.$ref) {
      var name = schema.$ref.replace("#/definitions/", "");
      if (seen.indexOf(name) >= 0) return {};
      return example(defs[name], defs, seen.concat([name]));
    }
    switch (schema.type) {
      case "object":
        var out = {};
        Object.keys(schema.properties || {}).forEach(function (k) {
          out[k] = example(schema.properties[k], defs, seen);
        });
        return out;
      case "array": return [example(schema.items, defs, seen)];
      case "integer": return 0;
      case "number": return 0;
      case "boolean": return false;
      case "string": return "";
      case "file": return "(file)";
      default: return null;
    }
  }

  function pretty(value) { return JSON.stringify(value, null, 2); }

  function operation(path, method, op, defs) {
    var body = el("div", { "class": "body" }, [el("p", {}, [op.description || ""])]);
    var bodyParam = (op.parameters || []).filter(function (p) { return p["in"] === "body"; })[0];
    var pathParams = (op.parameters || []).filter(function (p) { return p["in"] === "path"; });
    if (pathParams.length) {
      var table = el("table", {}, [el("tr", {}, [el("th", {}, ["path parameter"]), el("th", {}, ["value"])])]);
      pathParams.forEach(function (p) {
        table.appendChild(el("tr", {}, [el("td", {}, [p.name]), el("td", {}, [el("input", { "data-name": p.name })])]));
      });
      body.appendChild(table);
    }
    var input = null;
    if (bodyParam) {
      body.appendChild(el("h4", {}, ["Request body"]));
      input = el("textarea", {}, []);
      input.value = pretty(example(bodyParam.schema, defs, []));
      body.appendChild(input);
    }
    Object.keys(op.responses || {}).forEach(function (code) {
      var r = op.responses[code];
      body.appendChild(el("h4", {}, ["Response " + code + " " + (r.description || "")]));
      if (r.schema) body.appendChild(el("pre", {}, [pretty(example(r.schema, defs, []))]));
    });
    var result = el("pre", {}, []);
    var send = el("button", {}, ["Send"]);
    send.onclick = function () {
      var url = path;
      pathParams.forEach(function (p) {
        var v = body.querySelector('input[data-name="' + p.name + '"]').value;
        url = url.replace("{" + p.name + "}", encodeURIComponent(v));
      });
      var init = { method: method.toUpperCase(), headers: {} };
      if (input) { init.body = input.value; init.headers["Content-Type"] = "application/json"; }
      result.textContent = "…";
      fetch(url, init).then(function (resp) {
        return resp.text().then(function (text) {
          result.textContent = resp.status + " " + resp.statusText + "\n\n" + text;
        });
      }).catch(function (e) { result.textContent = String(e); });
    };
    body.appendChild(send);
    body.appendChild(result);
    return el("details", { "class": "op" }, [
      el("summary", {}, [el("span", { "class": "method " + method }, [method.toUpperCase()]),
        el("span", { "class": "path" }, [path]), el("span", { "class": "summary" }, [op.summary || ""])]),
      body]);
  }

  function render(doc, root, url) {
    root.innerHTML = "";
    if (doc.info && doc.info.title) document.getElementById("title").textContent = doc.info.title;
    document.getElementById("source").textContent = url + " · swagger " + doc.swagger;
    var byTag = {};
    Object.keys(doc.paths || {}).forEach(function (path) {
      Object.keys(doc.paths[path]).forEach(function (method) {
        var op = doc.paths[path][method];
        var tag = (op.tags && op.tags[0]) || "default";
        (byTag[tag] = byTag[tag] || []).push(operation(path, method, op, doc.definitions || {}));
      });
    });
    Object.keys(byTag).forEach(function (tag) {
      root.appendChild(el("h2", { "class": "tag" }, [tag]));
      byTag[tag].forEach(function (node) { root.appendChild(node); });
    });
    root.appendChild(el("h2", { "class": "tag" }, ["Models"]));
    Object.keys(doc.definitions || {}).forEach(function (name) {
      root.appendChild(el("details", { "class": "op" }, [el("summary", {}, [el("span", { "class": "path" }, [name])]),
        el("div", { "class": "body" }, [el("pre", {}, [pretty(doc.definitions[name])])])]));
    });
  }

  return {
    load: function (url, root) {
      fetch(url).then(function (r) { return r.json(); })
        .then(function (doc) { render(doc, root, url); })
        .catch(function (e) { root.textContent = "Cannot load " + url + ": " + e; });
    }
  };
})();
