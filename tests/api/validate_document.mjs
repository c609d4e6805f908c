// The station API's document through an independent OpenAPI validator (its own reading of
// the 3.0 schema and of every $ref), and its version against the product's.
//   node validate_document.mjs OPENAPI.json VERSION
import SwaggerParser from '@apidevtools/swagger-parser';

const [file, version] = process.argv.slice(2);
try {
  const api = await SwaggerParser.validate(file);
  if (api.openapi !== '3.0.3') {
    throw new Error(`openapi is ${api.openapi}, the service's document is written to 3.0.3`);
  }
  if (api.info.version !== version) {
    throw new Error(`info.version is ${api.info.version}, the product's version is ${version}`);
  }
  const methods = new Set(['get', 'put', 'post', 'delete', 'patch', 'head', 'options', 'trace']);
  const operations = Object.values(api.paths).flatMap(
    (item) => Object.keys(item).filter((key) => methods.has(key)));
  console.log(`${file}: valid OpenAPI ${api.openapi}, version ${api.info.version}, ` +
              `${operations.length} operations`);
} catch (error) {
  console.error(`${file}: ${error.message}`);
  process.exit(1);
}
